#pragma once
// Figures drawn from the account monitor's overview (account_overview) that the
// account list and the operator console show.
//
//  section_fresh    a section with an `updated_at`, not `stale` and without an
//                   error.
//  finite_number    a number, or a text that reads as one, when finite; else
//                   nullopt.
//  profit_by_ccy    the position rows' `upl` summed per `ccy` ("未知币种" when
//                   empty); a currency is null from the first value that is not
//                   a finite number on.
//  first_equity     the first balance row's `totalEq` when the balance section
//                   is fresh and it is finite; else null.
//  section_error    the section's `error` as text, empty when none.

#include <optional>
#include <string>

#include "core/json.h"

namespace harbrook::console {

inline constexpr const char* kUnknownCurrency = "未知币种";

bool section_fresh(const Json& section);
std::optional<double> finite_number(const Json& value);
Json profit_by_ccy(const Json& rows);
Json first_equity(const Json& balance);
std::string section_error(const Json& section);

// The overview's named section, an empty object when absent.
const Json& overview_section(const Json& overview, const char* name);

}  // namespace harbrook::console
