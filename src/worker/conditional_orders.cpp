#include "worker/conditional_orders.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "exchange/exchange_api.h"
#include "ledger/external_algos.h"
#include "ledger/external_inventory.h"

namespace harbrook::worker {
namespace {

constexpr const char* kKinds[] = {"conditional", "oco", "trigger", "move_order_stop"};
constexpr size_t kPageSize = 100;
constexpr int kMaxPages = 10;

std::string text(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Waits until the spacing since the previous conditional-order read has passed.
void space_read() {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point previous{};
  std::lock_guard<std::mutex> lock(mutex);
  const auto earliest =
      previous + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(kConditionalReadSpacing));
  const auto now = std::chrono::steady_clock::now();
  if (previous != std::chrono::steady_clock::time_point{} && now < earliest) std::this_thread::sleep_for(earliest - now);
  previous = std::chrono::steady_clock::now();
}

bool triggering(const Json& row) {
  const auto ids = row.find("ordIdList");
  if (ids != row.end() && !ids->is_null() && !ids->empty()) return true;
  if (!text(row, "ordId").empty()) return true;
  const std::string actual = text(row, "actualSz");
  if (actual.empty()) return false;
  char* end = nullptr;
  const double size = std::strtod(actual.c_str(), &end);
  // An unreadable filled size cannot prove that nothing was filled.
  return end != actual.c_str() + actual.size() || !(size <= 0);
}

}  // namespace

Json pending_conditional_orders(ExchangeApi& trade, const std::string& symbol) {
  Json records = Json::array();
  std::set<std::string> seen;
  for (const char* kind : kKinds) {
    std::string cursor;
    for (int page = 1;; ++page) {
      Json params = Json::object();
      params["ordType"] = kind;
      params["instId"] = symbol;
      params["limit"] = std::to_string(kPageSize);
      if (!cursor.empty()) params["after"] = cursor;
      space_read();
      const Json listed = rows(trade.pending_algo_orders(params));
      for (const Json& row : listed) {
        const std::string algo_id = text(row, "algoId");
        if (text(row, "instId") != symbol || algo_id.empty() || !seen.insert(algo_id).second) {
          throw ValidationError(symbol + "：条件委托列表身份重复或不完整，请重新检查");
        }
        std::string type = text(row, "ordType");
        if (type.empty()) type = kind;
        if (type != "conditional" || text(row, "state") != "live") {
          throw ValidationError(symbol + "：存在暂不支持登记的 " + type + " 委托");
        }
        Json record = definition(row, symbol);
        if (triggering(row)) throw ValidationError(symbol + "：条件委托正在触发，请等待成交同步后重新检查");
        record["state"] = "live";
        record["children"] = Json::array();
        record["settled"] = false;
        if (record["closeFraction"] == "1") record["full_close_applied"] = false;
        records.push_back(std::move(record));
      }
      if (listed.size() < kPageSize) break;
      const std::string next = text(listed.back(), "algoId");
      if (next == cursor || page >= kMaxPages) {
        throw ValidationError(symbol + "：条件委托分页未完成，不能使用部分快照");
      }
      cursor = next;
    }
  }
  return records;
}

}  // namespace harbrook::worker
