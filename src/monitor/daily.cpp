#include "monitor/daily.h"

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/decimal.h"
#include "monitor/local_time.h"
#include "monitor/reading.h"

namespace harbrook::monitor {
namespace {

struct Group {
  Decimal pnl, fee, funding;
  int count = 0;
};

// Milliseconds far beyond any calendar the exchange uses are not a time.
constexpr double kLargestMilliseconds = 1e17;

std::optional<int64_t> bill_time(const Json& row) {
  auto it = row.find("ts");
  if (it == row.end() || !(it->is_string() || it->is_number())) return std::nullopt;
  auto value = Decimal::parse(field_text(row, "ts"));
  if (!value) return std::nullopt;
  const double ms = value->to_double();
  if (!std::isfinite(ms) || std::fabs(ms) > kLargestMilliseconds) return std::nullopt;
  return static_cast<int64_t>(std::floor(ms));
}

}  // namespace

DailyResults daily_pnl(const Json& bill_rows) {
  std::vector<const Json*> rows;
  if (bill_rows.is_array()) {
    rows.reserve(bill_rows.size());
    for (const Json& row : bill_rows) rows.push_back(&row);
  }
  return daily_pnl(rows);
}

DailyResults daily_pnl(const std::vector<const Json*>& bill_rows) {
  DailyResults result;
  // (date, ccy), both descending.
  std::map<std::pair<std::string, std::string>, Group, std::greater<>> groups;
  for (const Json* pointer : bill_rows) {
    const Json& row = *pointer;
    if (!row.is_object()) {
      ++result.excluded;
      continue;
    }
    const std::string type = field_text(row, "type");
    const std::string ccy = field_text(row, "ccy");
    const auto ts = bill_time(row);
    if ((type != "2" && type != "8") || ccy.empty() || !ts) {
      ++result.excluded;
      continue;
    }
    Group& group = groups[{local_date(*ts), ccy}];
    if (type == "2") {
      group.pnl = group.pnl + decimal_field(row, "pnl");
      group.fee = group.fee + decimal_field(row, "fee");
    } else {
      group.funding = group.funding + decimal_field(row, "balChg");
    }
    ++group.count;
  }
  for (const auto& [key, group] : groups) {
    result.groups.push_back(Json{{"date", key.first},
                                 {"ccy", key.second},
                                 {"pnl", group.pnl.text()},
                                 {"fee", group.fee.text()},
                                 {"funding", group.funding.text()},
                                 {"count", group.count},
                                 {"net", (group.pnl + group.fee + group.funding).text()}});
  }
  return result;
}

}  // namespace harbrook::monitor
