#pragma once
// Two contracts traded by the real worker process against the in-process
// simulator while one of them meets exchange faults. `kFaulted`
// (BTC-USDT-SWAP) sits at a price the test sets (by hand or as a path); `kHealthy`
// (ETH-USDT-SWAP) follows a price path that opens and closes a layer every
// three decision passes, so it places orders for as long as the run lasts.
// Both are plain linear contracts (face value 1, lot 1, minimum 1, tick 0.01)
// starting at 100.
//
// The invariants the fault suites share, read back from the simulator's
// request log and the account root (each check returns defect texts, empty
// when none):
//   - orders_on_unknown_state: no order, cancel or amend for a contract while
//     one of its state reads (positions, pending orders, pending conditional
//     orders of one type, candles of one bar) was last answered with a fault;
//   - repeated_client_ids: no client order id sent twice;
//   - position_defects: the state file loads the contract's trader, and the
//     exchange shows exactly the position per side its records expect (less
//     what its resting take-profit order has filled).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults/worker_fixture.h"
#include "testing/process.h"

namespace harbrook::testing {

inline constexpr const char* kFaulted = "BTC-USDT-SWAP";
inline constexpr const char* kHealthy = "ETH-USDT-SWAP";

class FaultRunTest : public WorkerFixture {
 protected:
  std::unique_ptr<Child> worker;
  Json document;  // the orvo.json the worker was started with

  void SetUp() override;
  void TearDown() override;

  // Writes orvo.json with both contracts in the layered test configuration
  // (overrides replace its keys) and starts the worker.
  void start_worker(const Json& faulted_overrides = Json::object(), const Json& healthy_overrides = Json::object());

  Json row(const std::string& inst_id) const;     // telemetry row, null when absent
  Json record(const std::string& inst_id) const;  // state-file record, null when absent
  std::string row_error(const std::string& inst_id) const;

  // Every order placed for the contract with a request index in [from, to),
  // oldest first, as "<side> <posSide> <ordType> <sz>[ @<px>]".
  std::vector<std::string> orders(const std::string& inst_id, size_t from = 0, size_t to = SIZE_MAX);
  // Every place, cancel and amend request for the contract from index `from`.
  std::vector<std::string> trading_requests(const std::string& inst_id, size_t from = 0);
  // Index of the first place, cancel or amend request for the contract at or
  // after `from`, or the log's size when none.
  size_t first_trading(const std::string& inst_id, size_t from = 0);

  // Polls until `done` holds; false when the limit passes or the worker's
  // phase is failed or stopped. Exceptions of `done` count as not yet.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(40));
  // Waits until the contract's row has been rewritten `count` more times.
  bool visits(const std::string& inst_id, int count, std::chrono::milliseconds limit = std::chrono::seconds(40));

  std::vector<std::string> orders_on_unknown_state(const std::string& inst_id);
  std::vector<std::string> repeated_client_ids();
  std::vector<std::string> position_defects(const std::string& inst_id);
};

// The path kHealthy follows: 100 opens a layer, 100.5 is its best price, 100.4
// turns back from it in profit and closes it; repeated.
std::vector<double> healthy_path(int rounds);

}  // namespace harbrook::testing
