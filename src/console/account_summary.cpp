#include "console/account_summary.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace harbrook::console {

bool section_fresh(const Json& section) {
  if (!section.is_object()) return false;
  const auto updated = section.find("updated_at");
  if (updated == section.end() || updated->is_null()) return false;
  if (section.value("stale", Json(true)) != Json(false)) return false;
  return section_error(section).empty();
}

std::optional<double> finite_number(const Json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

Json profit_by_ccy(const Json& rows) {
  Json profit = Json::object();
  if (!rows.is_array()) return profit;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const Json ccy_value = row.value("ccy", Json(""));
    std::string ccy = ccy_value.is_string() ? ccy_value.get<std::string>() : std::string();
    if (ccy.empty()) ccy = kUnknownCurrency;
    const std::optional<double> upl = finite_number(row.value("upl", Json()));
    auto it = profit.find(ccy);
    if (it == profit.end()) {
      profit[ccy] = upl ? Json(*upl) : Json();
    } else if (!it->is_null()) {
      *it = upl ? Json(it->get<double>() + *upl) : Json();
    }
  }
  return profit;
}

Json first_equity(const Json& balance) {
  if (!section_fresh(balance)) return Json();
  const Json rows = balance.value("rows", Json::array());
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return Json();
  const std::optional<double> equity = finite_number(rows[0].value("totalEq", Json()));
  return equity ? Json(*equity) : Json();
}

std::string section_error(const Json& section) {
  if (!section.is_object()) return {};
  const auto error = section.find("error");
  if (error == section.end() || error->is_null()) return {};
  return error->is_string() ? error->get<std::string>() : error->dump();
}

const Json& overview_section(const Json& overview, const char* name) {
  static const Json kEmpty = Json::object();
  if (!overview.is_object()) return kEmpty;
  const auto sections = overview.find("sections");
  if (sections == overview.end() || !sections->is_object()) return kEmpty;
  const auto section = sections->find(name);
  return section == sections->end() ? kEmpty : *section;
}

}  // namespace harbrook::console
