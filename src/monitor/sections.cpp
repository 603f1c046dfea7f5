/*
 * Describes as data what is read from the exchange and which fields survive. Each table entry ties
 * a section to a client call, a read shape, its paging keys and a column list; the reading code
 * follows the entry, so a new section of an existing shape needs only a new row. The column lists
 * work as allowlists: reduce_row passes a row through sanitize, and a field not listed is dropped
 * before the row is returned.
 */
#include "monitor/sections.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace harbrook::monitor {
namespace {

using Columns = std::vector<std::string>;

// The entry details is an array and would be refused as a plain value; it is kept only because
// reduce_row handles it by name.
const Columns kBalance = {"totalEq", "adjEq", "imr", "mmr", "mgnRatio", "uTime", "details"};
// Applies to the records inside the balance's details, not to a section of its own.
const Columns kAssets = {"ccy", "eq", "eqUsd", "cashBal", "availBal", "availEq", "frozenBal", "upl"};
const Columns kPositions = {"instId",  "instType",    "posId",   "posSide",  "pos",      "ccy",      "avgPx",
                            "markPx",  "liqPx",       "lever",   "margin",   "mgnMode",  "notionalUsd", "upl",
                            "uplRatio", "realizedPnl", "pnl",    "fee",      "fundingFee", "cTime",  "uTime"};
const Columns kOrders = {"instId", "instType", "ordId", "side",  "posSide",    "ordType", "state",
                         "sz",     "accFillSz", "px",   "avgPx", "reduceOnly", "cTime",   "uTime"};
const Columns kAlgos = {"instId",  "algoId",  "side",        "posSide",       "ordType",  "state",
                        "sz",      "actualSz", "tpTriggerPx", "tpOrdPx",       "slTriggerPx", "slOrdPx",
                        "triggerPx", "orderPx", "callbackRatio", "callbackSpread", "activePx", "cTime"};
const Columns kFunding = {"ccy", "bal", "frozenBal", "availBal"};
const Columns kBills = {"billId", "instId", "instType", "ccy", "type", "subType", "pnl", "fee",
                        "balChg", "bal",    "sz",       "px",  "ordId", "ts",     "from", "to"};
// Shared by the SWAP and the FUTURES fills, as kClosed is by the two closed sections, so a change
// here alters both.
const Columns kFills = {"instId", "instType", "billId", "tradeId", "ordId", "side", "posSide",
                        "fillSz", "fillPx",   "fillPnl", "fee",    "feeCcy", "ts"};
const Columns kClosed = {"instId",       "instType",      "posId", "direction", "ccy",        "type",
                         "openAvgPx",    "closeAvgPx",    "openMaxPos", "closeTotalPos", "realizedPnl", "pnl",
                         "fee",          "fundingFee",    "liqPenalty", "cTime",     "uTime"};
const Columns kWithdrawals = {"wdId", "ccy", "amt", "fee", "feeCcy", "state", "ts"};

// Null, arrays and objects are refused, so a listed column that unexpectedly turns into a nested
// value disappears instead of carrying unlisted fields along.
bool is_kept_value(const Json& value) {
  if (value.is_string() || value.is_boolean() || value.is_number_integer() || value.is_number_unsigned()) return true;
  // A non-finite number could not be stored in the snapshot document.
  return value.is_number_float() && std::isfinite(value.get<double>());
}

}  // namespace

const std::vector<SectionKind>& section_kinds() {
  using R = ClientRole;
  using S = ReadShape;
  // Entries are positional; after the read shape come the cursor, the time key, the instrument
  // type and the columns. Sections without a time key, such as orders, are read without a cutoff,
  // while bills, fills, closed positions and withdrawals stop at one. Fills page by billId but are
  // cut by ts; closed positions and withdrawals page by time itself, which triggers the
  // shared-time check in pages.
  static const std::vector<SectionKind> kKinds = {
      {"balance", "交易账户资产", R::kAccount, &ExchangeApi::trading_balance, S::kOneCall, nullptr, nullptr, nullptr,
       &kBalance},
      {"positions", "当前持仓", R::kAccount, &ExchangeApi::positions, S::kOneCall, nullptr, nullptr, nullptr,
       &kPositions},
      {"orders", "普通挂单", R::kTrade, &ExchangeApi::pending_orders, S::kPaged, "ordId", nullptr, nullptr, &kOrders},
      {"algos", "策略委托", R::kTrade, &ExchangeApi::pending_algo_orders, S::kAlgoKinds, "algoId", nullptr, nullptr,
       &kAlgos},
      {"funding", "资金账户资产", R::kFunding, &ExchangeApi::funding_balances, S::kOneCall, nullptr, nullptr, nullptr,
       &kFunding},
      {"bills", "交易账户账单", R::kAccount, &ExchangeApi::bills_archive, S::kPaged, "billId", "ts", nullptr, &kBills},
      {"fills", "合约成交", R::kTrade, &ExchangeApi::fills_history, S::kPaged, "billId", "ts", "SWAP", &kFills},
      {"closed", "历史仓位", R::kAccount, &ExchangeApi::positions_history, S::kPaged, "uTime", "uTime", "SWAP",
       &kClosed},
      {"fills_futures", "", R::kTrade, &ExchangeApi::fills_history, S::kPaged, "billId", "ts", "FUTURES", &kFills},
      {"closed_futures", "", R::kAccount, &ExchangeApi::positions_history, S::kPaged, "uTime", "uTime", "FUTURES",
       &kClosed},
      {"withdrawals", "提币记录", R::kFunding, &ExchangeApi::withdrawal_history, S::kPaged, "ts", "ts", nullptr,
       &kWithdrawals},
  };
  return kKinds;
}

// Returns null for an unknown name, which callers must check. The pointer refers into a static
// table and stays valid until the program ends.
const SectionKind* find_section(std::string_view name) {
  for (const SectionKind& kind : section_kinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

// These values are sent as ordType, one paged read for each, so a further kind costs at least one
// more request and one more pause per collection.
const std::vector<std::string>& algo_kinds() {
  static const std::vector<std::string> kKinds = {"conditional", "oco", "trigger", "move_order_stop"};
  return kKinds;
}

const std::vector<std::string>& asset_columns() { return kAssets; }
const std::vector<std::string>& bill_columns() { return kBills; }

// A missing or refused column is left out rather than set to null, so consumers must test for its
// presence. With columns ccy and eq, a row {ccy: "BTC", eq: null, note: "x"} becomes {ccy: "BTC"}.
// A row that is not a record gives an empty record.
Json sanitize(const Json& row, const std::vector<std::string>& columns) {
  Json out = Json::object();
  if (!row.is_object()) return out;
  for (const std::string& column : columns) {
    auto it = row.find(column);
    if (it != row.end() && is_kept_value(*it)) out[column] = *it;
  }
  return out;
}

Json reduce_row(const SectionKind& section, const Json& row) {
  // Only the balance has a nested list worth keeping; the other sections, and a balance row that
  // is not a record, take the plain path.
  if (std::string_view(section.name) != "balance" || !row.is_object()) return sanitize(row, *section.columns);
  Json out = Json::object();
  for (const std::string& column : *section.columns) {
    auto it = row.find(column);
    if (it == row.end()) continue;
    if (column == "details") {
      // A details field of another type is dropped while the account totals around it are still
      // kept.
      if (!it->is_array()) continue;
      Json assets = Json::array();
      for (const Json& asset : *it) {
        // Entries that are not records are skipped, so the stored list can be shorter than the one
        // received; an empty list stays an empty list.
        if (asset.is_object()) assets.push_back(sanitize(asset, kAssets));
      }
      out[column] = std::move(assets);
    } else if (is_kept_value(*it)) {
      out[column] = *it;
    }
  }
  return out;
}

}  // namespace harbrook::monitor
