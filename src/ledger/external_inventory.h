#pragma once
// The inventory ledger (`external_inventory`): positions and resting orders the
// engine did not make, enrolled so that they live beside the engine's cycles.
//
//  quantity(value)   a non-negative finite number from a number or numeric
//                    text; else ValidationError "旧仓数量格式无效".
//  rows(answer)      `data` of an answer that is a record with code "0" and an
//                    array of records; else "无法读取旧仓挂单，请等待连接恢复".
//  validate(ledger, symbol)  raises on the first broken rule:
//    version 1-3 and the contract  "旧仓隔离记录无效，禁止清空后重新开始"
//    positions {long, short}, orders array  "旧仓隔离记录不完整"
//    order identity, side, type, state      "旧挂单身份或类型无效"
//    sz > 0, accFillSz <= sz, limit px > 0, filled = sz  "旧挂单成交数量无效"
//    versions 2 and 3: validate_algos (external_algos.h)
//
//  sync(ledger, symbol, trade_api)  a new validated ledger after re-reading
//                    every enrolled order that has not ended (inventory_sync.cpp):
//                    fills move the enrolled position (opening adds, closing
//                    subtracts); identity or size changes, unconfirmable price
//                    changes and fill counts going backwards raise. Versions 2
//                    and 3 first discover the children of triggered conditional
//                    orders (conditional_orders.h). The argument is not changed.
//
//  capture(symbol, positions, orders, algos)  a new validated version 1 ledger
//                    from an exchange snapshot (inventory_capture.cpp): the
//                    contract's position rows summed per side (hedge mode
//                    only: "旧仓隔离要求双向持仓模式"), its order rows cut to
//                    kOrderKeys, and the pending conditional orders when given
//                    and not empty (version 2, or 3 with a full-position take
//                    profit). Any order but a plain limit order is refused.
//  same_inventory(a, b)  two ledgers hold the same inventory: equal positions,
//                    orders compared by ordId and conditional orders by algoId,
//                    whatever their order in the arrays; creation times and
//                    bookkeeping keys are ignored.
//
// Enrolment (prepare_external_inventory.h) builds on these.

#include <array>
#include <string>

#include "core/json.h"

namespace harbrook {

class ExchangeApi;

inline constexpr const char* kQuantityInvalid = "旧仓数量格式无效";

// The exchange fields an enrolled order keeps, in this order.
inline constexpr std::array<const char*, 9> kOrderKeys = {"instId", "ordId", "side",      "posSide", "ordType",
                                                          "sz",     "px",    "accFillSz", "state"};

double quantity(const Json& value);
Json rows(const Json& answer);
void validate(const Json& ledger, const std::string& symbol);

Json capture(const std::string& symbol, const Json& position_rows, const Json& order_rows, const Json& algos);
bool same_inventory(const Json& a, const Json& b);

Json sync(const Json& ledger, const std::string& symbol, ExchangeApi& trade_api);

// Terminal order states: filled, canceled, mmp_canceled.
bool terminal_state(const std::string& state);

}  // namespace harbrook
