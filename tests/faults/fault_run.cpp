#include "faults/fault_run.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "core/documents.h"
#include "engine/engine_fixture.h"
#include "testing/eventually.h"
#include "testing/worker/layered_config.h"
#include "testing/worker/worker_root.h"

namespace harbrook::testing {

namespace {

using namespace std::chrono_literals;

constexpr double kTolerance = 1e-8;

bool trading_operation(const std::string& operation) {
  return operation == "place_order" || operation == "cancel_order" || operation == "amend_order";
}

// The state read a request stands for: its operation, narrowed to the candle
// bar or conditional-order type it asked for; empty for other operations.
std::string state_read(const okxsim::RecordedRequest& request) {
  const std::string& op = request.operation;
  if (op == "positions" || op == "pending_orders") return op;
  const char* field = op == "candlesticks" ? "bar=" : op == "pending_algo_orders" ? "ordType=" : nullptr;
  if (field == nullptr) return "";
  const auto at = request.query.find(field);
  if (at == std::string::npos) return op;
  return op + " " + request.query.substr(at, request.query.find('&', at) - at);
}

std::string describe(const okxsim::RecordedRequest& request) {
  return request.operation + " " + (request.method == "POST" ? request.body : request.query);
}

}  // namespace

std::vector<double> healthy_path(int rounds) {
  std::vector<double> path;
  for (int i = 0; i < rounds; ++i) path.insert(path.end(), {100, 100.5, 100.4});
  return path;
}

void FaultRunTest::SetUp() {
  WorkerFixture::SetUp();
  for (const std::string inst_id : {kFaulted, kHealthy}) {
    sim.set_instrument(linear_test_contract(inst_id));
    sim.set_price(inst_id, 100);
  }
  sim.set_price_path(kHealthy, healthy_path(400), "3m");
}

void FaultRunTest::TearDown() {
  sim.clear_faults();  // a stalled answer would hold the worker past its interrupt
  if (worker) {
    worker->signal(SIGINT);
    worker->wait(15s);
  }
}

void FaultRunTest::start_worker(const Json& faulted_overrides, const Json& healthy_overrides) {
  document = Json{{"symbol_delay", 0.1}, {"symbols", Json::object()}};
  document["symbols"][kFaulted] = layered_test_config(faulted_overrides);
  document["symbols"][kHealthy] = layered_test_config(healthy_overrides);
  write_config(document);
  ProcessOptions o = options();
  quicken_worker_loop(o);
  o.timeout = 300s;
  worker = std::make_unique<Child>(quick_worker_argv(), o);
}

Json FaultRunTest::row(const std::string& inst_id) const {
  const Json rows = telemetry().value("symbols", Json::object());
  return rows.is_object() && rows.contains(inst_id) ? rows[inst_id] : Json();
}

Json FaultRunTest::record(const std::string& inst_id) const {
  const Json states = read_json(state_path(), Json::object()).value("symbol_states", Json::object());
  return states.is_object() && states.contains(inst_id) ? states[inst_id] : Json();
}

std::string FaultRunTest::row_error(const std::string& inst_id) const {
  const Json r = row(inst_id);
  return r.is_object() ? field_text(r.value("error", Json(""))) : "";
}

std::vector<std::string> FaultRunTest::orders(const std::string& inst_id, size_t from, size_t to) {
  std::vector<std::string> out;
  const auto log = sim.requests();
  for (size_t i = from; i < std::min(to, log.size()); ++i) {
    if (log[i].operation != "place_order" || log[i].inst_id != inst_id) continue;
    const Json body = Json::parse(log[i].body);
    out.push_back(order_line(body));
  }
  return out;
}

std::vector<std::string> FaultRunTest::trading_requests(const std::string& inst_id, size_t from) {
  std::vector<std::string> out;
  const auto log = sim.requests();
  for (size_t i = from; i < log.size(); ++i) {
    if (trading_operation(log[i].operation) && log[i].inst_id == inst_id) out.push_back(describe(log[i]));
  }
  return out;
}

size_t FaultRunTest::first_trading(const std::string& inst_id, size_t from) {
  const auto log = sim.requests();
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].inst_id == inst_id && trading_operation(log[i].operation)) return i;
  }
  return log.size();
}

bool FaultRunTest::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return harbrook::testing::eventually(done, limit, 50ms, [&] {
    const std::string phase = telemetry().value("phase", "");
    return phase == "failed" || phase == "stopped";
  });
}

bool FaultRunTest::visits(const std::string& inst_id, int count, std::chrono::milliseconds limit) {
  const auto updated_at = [&] {
    const Json r = row(inst_id);
    return r.is_object() ? r.value("updated_at", Json()) : Json();
  };
  Json last;
  try {
    last = updated_at();
  } catch (const std::exception&) {
    // A document being replaced: the first poll reads it again.
  }
  int seen = 0;
  return until(
      [&] {
        const Json now = updated_at();
        if (now != last) {
          last = now;
          ++seen;
        }
        return seen >= count;
      },
      limit);
}

std::vector<std::string> FaultRunTest::orders_on_unknown_state(const std::string& inst_id) {
  std::vector<std::string> defects;
  std::map<std::string, std::string> unknown;  // state read -> the fault that left it unknown
  const auto log = sim.requests();
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& request = log[i];
    if (request.inst_id != inst_id) continue;
    if (const std::string read = state_read(request); !read.empty()) {
      if (request.fault.empty() && request.code == "0") {
        unknown.erase(read);
      } else if (!request.fault.empty()) {
        unknown[read] = request.fault;
      }
    } else if (trading_operation(request.operation) && !unknown.empty()) {
      std::ostringstream out;
      out << "request " << i << " " << describe(request) << " sent while unknown:";
      for (const auto& [read, fault] : unknown) out << " [" << read << " " << fault << "]";
      defects.push_back(out.str());
    }
  }
  return defects;
}

std::vector<std::string> FaultRunTest::repeated_client_ids() {
  std::vector<std::string> defects;
  std::set<std::string> seen;
  for (const auto& request : sim.requests("place_order")) {
    const std::string id = field_text(Json::parse(request.body).value("clOrdId", Json("")));
    if (!id.empty() && !seen.insert(id).second) defects.push_back("client order id sent twice: " + id);
  }
  return defects;
}

std::vector<std::string> FaultRunTest::position_defects(const std::string& inst_id) {
  std::vector<std::string> defects;
  SideAmounts expected;
  try {
    EngineTestContext engine;
    std::filesystem::copy_file(state_path(), engine.context.state_path);
    expected = engine.trader(inst_id, document["symbols"][inst_id])->expected_positions();
  } catch (const std::exception& error) {
    defects.push_back(inst_id + ": the state file does not give expected positions: " + error.what());
    return defects;
  }
  // The trader learns the filled part of its resting exit order by asking the
  // exchange; a trader loaded from the file has not asked yet.
  const Json r = record(inst_id);
  const std::string exit_id = r.is_object() ? field_text(r.value("pending_exit_order_id", Json(""))) : "";
  if (const Json exit = exit_id.empty() ? Json() : sim.order(okxsim::kDemoAccount, exit_id);
      exit.is_object() && r.value("in_position", false)) {
    expected[field_text(r["position_side"])] -= field_number(exit.value("accFillSz", Json("0")));
  }
  std::map<std::string, double> actual = open_sizes(sim.positions(okxsim::kDemoAccount), inst_id);
  for (const std::string side : {"long", "short"}) {
    if (std::fabs(actual[side] - expected[side]) > kTolerance) {
      std::ostringstream out;
      out << inst_id << ": exchange " << side << " " << actual[side] << " where the records expect " << expected[side];
      defects.push_back(out.str());
    }
  }
  return defects;
}

}  // namespace harbrook::testing
