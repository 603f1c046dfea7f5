#pragma once
// The worker's account snapshot in the telemetry: balance, non-zero positions
// and pending orders, read through `checked`.
//
// refresh_account sets `account`, `positions`, `orders`, `orders_checked_at`,
// `account_updated_at` and clears `account_error` after a good read. 100 or
// more pending orders ("普通委托快照达到分页上限，暂不能确认完整列表或删除交易对")
// or no balance record ("账户接口未返回余额数据") take nothing; any error only
// sets `account_error` and leaves the previous snapshot as it was.

#include "core/json.h"
#include "exchange/exchange_api.h"

namespace harbrook::worker {

void refresh_account(Json& telemetry, ExchangeApi& account_api, ExchangeApi& trade_api, double now);

}  // namespace harbrook::worker
