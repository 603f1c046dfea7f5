#pragma once
// Daily results from bill rows (`daily_pnl`).
//
// Only trade bills (type "2": pnl and fee) and funding-fee bills (type "8":
// balChg as funding) count; each counted row adds 1 to its group's count.
// Rows of any other type, without a currency, or whose `ts` is not a usable
// millisecond time are left out and counted in `excluded`, so that nobody takes
// the figures for the full account return. Groups are (UTC+8 date, ccy), newest
// date first and currencies in descending order within a date; sums are exact
// decimals written as decimal text, net = pnl + fee + funding.

#include <vector>

#include "core/json.h"

namespace harbrook::monitor {

struct DailyResults {
  Json groups = Json::array();  // [{date, ccy, pnl, fee, funding, count, net}]
  int excluded = 0;
};

DailyResults daily_pnl(const Json& bill_rows);
// The same over rows held elsewhere.
DailyResults daily_pnl(const std::vector<const Json*>& bill_rows);

}  // namespace harbrook::monitor
