#pragma once
// Reading one section from the exchange: answer checks and paged reads.
//
//  checked       the `data` of an answer that is a record with `code` "0" and
//                an array of records; otherwise ReadFailure with the message
//                the section stores as its error.
//  pages         up to kPageLimit pages of kPageSize rows, newest first, each
//                next page asked with `after` = the previous page's last cursor.
//                Rows are de-duplicated by their canonical text (the first
//                stays). A short page ends the read; so does, for windowed
//                reads, a page reaching below the cutoff (whose older rows are
//                then dropped). The result is incomplete when the listing may
//                hold rows it did not return: ten full pages, a cursor that is
//                empty or does not move, or rows sharing a boundary time.
//  read_section  the whole section: one call, a paged read, or one paged read
//                per algo order kind; rows reduced to the section's columns.
//
// Exchange errors other than ReadFailure (time-outs, connection failures,
// bodies that are not JSON) pass through unchanged. `pause` is called with
// kPauseSeconds between pages and after each algo order kind.

#include <functional>
#include <stdexcept>
#include <string>

#include "core/decimal.h"
#include "core/json.h"
#include "monitor/sections.h"

namespace harbrook::monitor {

inline constexpr const char* kIncompleteDataMessage = "交易所返回的数据不完整";
inline constexpr const char* kReadTimeoutMessage = "查询超时或连接异常，请稍后重试";

class ReadFailure : public std::runtime_error {
 public:
  explicit ReadFailure(const std::string& message) : std::runtime_error(message) {}
};

using Pause = std::function<void(double seconds)>;
using PageRead = std::function<Json(const Json& params)>;

struct ReadResult {
  Json rows = Json::array();
  bool incomplete = false;
};

Json checked(const Json& answer);

// A time or amount field as an exact decimal; empty, invalid or non-finite
// values (and missing fields) read as 0.
Decimal decimal_field(const Json& row, const char* key);
// The text of a field: text as is, numbers as written, anything else empty.
std::string field_text(const Json& row, const char* key);

ReadResult pages(const PageRead& read, const std::string& cursor, const char* time_key, const Decimal& cutoff_ms,
                 const Json& filters, const Pause& pause);

ReadResult read_section(const SectionKind& section, ExchangeApi& client, const Decimal& cutoff_ms,
                        const Pause& pause);

}  // namespace harbrook::monitor
