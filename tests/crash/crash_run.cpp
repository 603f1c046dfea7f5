#include "crash/crash_run.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/documents.h"
#include "engine/engine_fixture.h"
#include "simulator/simulator.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/worker/layered_config.h"
#include "testing/worker/worker_root.h"

namespace harbrook::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kTolerance = 1e-8;
constexpr int kSettleVisits = 3;            // contract visits watched after the run comes to rest
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr size_t kJournalRequests = 24;     // requests kept for the report of a run that did not settle

// True while the process exists and is not yet a zombie.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// SIGKILL, then wait until the kernel has ended the process, so that nothing
// it would have done after this point can still happen.
void kill_now(int pid) {
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 2500 && alive(pid); ++i) std::this_thread::sleep_for(milliseconds(2));
}

class World {
 public:
  explicit World(const CrashScenario& scenario) : config_(crash_config(scenario.overrides)) {
    sim.set_instrument(linear_test_contract(kCrashContract));
    sim.set_price(kCrashContract, scenario.path.empty() ? 100 : scenario.path.front());
    sim.set_price_path(kCrashContract, scenario.path, "3m");
    sim.start();
    prepare_account_root(dir.path());
    save_demo_credentials(dir.path());
    Json document = Json{{"symbol_delay", 0.1}, {"symbols", Json::object()}};
    document["symbols"][kCrashContract] = config_;
    atomic_json(dir / "orvo.json", document);
  }

  ~World() {
    sim.set_request_hook(nullptr);
    stop_worker();
  }

  void start_worker() {
    std::filesystem::remove(dir / "runtime" / "telemetry.json");  // only the new life's rows count
    ProcessOptions o = worker_options(dir.path(), sim.base_url(), std::chrono::seconds(300));
    quicken_worker_loop(o);
    worker = std::make_unique<Child>(quick_worker_argv(), o);
    ended_ = false;
    started = Clock::now();
    orders_at_start = sim.call_count("place_order");
  }

  // A reaped Child must not be waited for again (its pid becomes -1, and
  // waitpid(-1) would reap another run's worker), hence `ended_`.
  void kill_worker() {
    if (!worker) return;
    if (!ended_) {
      kill_now(worker->pid());
      worker->wait(std::chrono::seconds(5));
    }
    worker.reset();
  }

  // Ends the worker with SIGINT; false when it had to be killed because it
  // did not end within 10 seconds.
  bool stop_worker() {
    if (!worker) return true;
    bool stopped = true;
    if (!ended_) {
      worker->signal(SIGINT);
      if (!worker->wait(std::chrono::seconds(10))) {
        stopped = false;
        kill_now(worker->pid());
      }
    }
    worker.reset();
    return stopped;
  }

  bool worker_ended() {
    if (!worker) return true;
    if (!ended_) {
      if (auto result = worker->wait(milliseconds(0))) {
        ended_ = true;
        end_ = std::move(*result);
      }
    }
    return ended_;
  }

  Json telemetry() const {
    try {
      return read_telemetry(dir.path());
    } catch (const std::exception&) {
      return Json::object();
    }
  }
  static Json row_of(const Json& t) {
    if (t.contains("symbols") && t["symbols"].contains(kCrashContract)) return t["symbols"][kCrashContract];
    return Json::object();
  }
  Json row() const { return row_of(telemetry()); }
  std::filesystem::path state_path() const { return demo_state_path(dir.path()); }
  const Json& config() const { return config_; }

  // Notes the telemetry's heartbeat, the row's updated_at and the phase when
  // any of them differs from the last note (the watch of a settle wait).
  void note(const Json& telemetry, const Json& row) {
    Sample s;
    s.seen = Clock::now();
    s.phase = field_text(telemetry.value("phase", Json("")));
    s.heartbeat = field_number(telemetry.value("heartbeat", Json()));
    s.updated_at = row.is_object() ? field_number(row.value("updated_at", Json())) : 0;
    if (!samples_.empty() && samples_.back().phase == s.phase && samples_.back().heartbeat == s.heartbeat &&
        samples_.back().updated_at == s.updated_at) {
      return;
    }
    samples_.push_back(s);
    if (samples_.size() > kKeptSamples) samples_.pop_front();
  }

  // What tells a stalled worker from a slow one, for a run that did not
  // settle: the heartbeat and the row's updated_at as the wait saw them, the
  // worker's threads, its last log lines and the exchange's last requests.
  std::string stall_report(const std::vector<std::string>& requests) const;

  TempDir dir;
  okxsim::Simulator sim;
  std::unique_ptr<Child> worker;
  Clock::time_point started;
  int orders_at_start = 0;  // place_order requests before the current life began

 private:
  struct Sample {
    Clock::time_point seen;
    std::string phase;
    double heartbeat = 0;
    double updated_at = 0;
  };
  static constexpr size_t kKeptSamples = 16;

  Json config_;
  bool ended_ = false;
  ProcessResult end_;  // how the current life ended, once ended_
  std::deque<Sample> samples_;
};

// The last `count` lines of a text file, each indented.
std::string last_lines(const std::filesystem::path& path, size_t count) {
  std::ifstream in(path);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  std::string out;
  for (const auto& line : lines) out += "    " + line + "\n";
  return out.empty() ? "    (none)\n" : out;
}

// Each thread of a live process: its state, the kernel function it waits in
// and its system call line (number and arguments), from /proc.
std::string thread_states(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::string out;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const auto read = [&](const char* name) {
      std::ifstream in(task.path() / name);
      std::string text;
      std::getline(in, text);
      return text;
    };
    const std::string stat = read("stat");
    const auto close = stat.rfind(')');
    const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    const char state = close + 2 < stat.size() ? stat[close + 2] : '?';
    out += "    " + task.path().filename().string() + " " + name + " " + state + " wchan " + read("wchan") +
           " syscall " + read("syscall") + "\n";
  }
  return out.empty() ? "    (process gone)\n" : out;
}

std::string World::stall_report(const std::vector<std::string>& requests) const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3);
  const auto now = Clock::now();
  const auto ago = [&](Clock::time_point t) { return std::chrono::duration<double>(now - t).count(); };
  out << "  telemetry of the last life (started " << ago(started) << " s ago), as the wait saw it change:\n";
  for (const Sample& s : samples_) {
    out << "    " << ago(s.seen) << " s ago: phase " << s.phase << ", heartbeat " << s.heartbeat
        << ", row updated_at " << s.updated_at << "\n";
  }
  if (samples_.empty()) out << "    (no telemetry)\n";
  if (ended_) {
    out << "  the worker ended: exit status " << end_.status << ", signal " << end_.signal << "; its standard error:\n";
    std::istringstream err(end_.err);
    int lines = 0;
    for (std::string line; std::getline(err, line) && lines < 12; ++lines) out << "    " << line << "\n";
    if (lines == 0) out << "    (none)\n";
  } else {
    out << "  worker threads (tid name state):\n"
        << (worker && worker->pid() > 0 ? thread_states(worker->pid()) : std::string("    (no worker)\n"));
  }
  out << "  logs/orvo.log:\n" << last_lines(dir / "logs" / "orvo.log", 12);
  out << "  logs/error.log:\n" << last_lines(dir / "logs" / "error.log", 6);
  out << "  last exchange requests (seconds since the run began):\n";
  for (const auto& line : requests) out << "    " << line << "\n";
  return out.str();
}

// The run has come to rest when the price path is used up or the contract
// reports an error; it is settled once the contract has then been visited
// kSettleVisits more times. `stop` (optional) ends the wait early.
struct Settle {
  bool settled = false;
  bool ended = false;         // the worker ended before the run settled
  std::string error_at_rest;  // the contract's error when it came to rest
  Json row;                   // its row once settled
};

Settle settle(World& w, const std::function<bool()>& stop = nullptr) {
  Settle out;
  const auto limit = Clock::now() + kRunLimit;
  bool at_rest = false;
  double last_update = -1;
  int visits = 0;
  while (Clock::now() < limit) {
    if (stop && stop()) return out;
    if (w.worker_ended()) {
      out.ended = true;
      return out;
    }
    const Json telemetry = w.telemetry();
    const Json row = World::row_of(telemetry);
    w.note(telemetry, row);
    const std::string error = field_text(row.value("error", Json("")));
    // Only a row this worker life wrote counts (the file is removed at each start).
    const bool visited = row.is_object() && row.contains("updated_at");
    if (!at_rest && visited && (w.sim.path_remaining(kCrashContract) == 0 || !error.empty())) {
      at_rest = true;
      out.error_at_rest = error;
      last_update = field_number(row["updated_at"]);
    } else if (at_rest && row.contains("updated_at") && field_number(row["updated_at"]) != last_update) {
      last_update = field_number(row["updated_at"]);
      if (++visits >= kSettleVisits) {
        out.settled = true;
        out.row = row;
        return out;
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return out;
}

// The state file, when there is one, must parse and load into a trader.
void check_state_whole(const World& w, const std::string& when, std::vector<std::string>& defects) {
  if (!std::filesystem::exists(w.state_path())) return;
  try {
    const Json document = read_json(w.state_path(), Json::object());
    if (!document.is_object()) defects.push_back(when + ": state file is not an object");
    EngineTestContext engine;
    std::filesystem::copy_file(w.state_path(), engine.context.state_path);
    engine.trader(kCrashContract, w.config());
  } catch (const std::exception& error) {
    defects.push_back(when + ": state file does not load: " + error.what());
  }
}

bool strategy_order(const Json& order) {
  return field_text(order.value("clOrdId", Json(""))).rfind("ORVO", 0) == 0 ||
         !field_text(order.value("tag", Json(""))).empty();
}

void check_client_ids_unique(World& w, std::vector<std::string>& defects) {
  std::set<std::string> seen;
  for (const auto& request : w.sim.requests("place_order")) {
    const Json body = Json::parse(request.body);
    const std::string id = field_text(body.value("clOrdId", Json("")));
    if (!id.empty() && !seen.insert(id).second) defects.push_back("client order id sent twice: " + id);
  }
}

// A contract that trades on: exchange position per side equals what its
// records expect, no guard is left, and every strategy order resting on the
// exchange is one a record knows.
void check_resumed(World& w, std::vector<std::string>& defects) {
  Json record;
  try {
    record = read_json(w.state_path(), Json::object())["symbol_states"][kCrashContract];
  } catch (const std::exception& error) {
    defects.push_back(std::string("state file unreadable after resuming: ") + error.what());
    return;
  }
  if (record.is_object() && !record.value("execution_guard", Json()).is_null()) {
    defects.push_back("resumed with an execution guard left: " + record["execution_guard"].dump());
  }
  SideAmounts expected;
  try {
    EngineTestContext engine;
    std::filesystem::copy_file(w.state_path(), engine.context.state_path);
    expected = engine.trader(kCrashContract, w.config())->expected_positions();
  } catch (const std::exception& error) {
    defects.push_back(std::string("expected positions unavailable: ") + error.what());
    return;
  }
  std::map<std::string, double> actual = open_sizes(w.sim.positions(okxsim::kDemoAccount), kCrashContract);
  for (const std::string side : {"long", "short"}) {
    if (std::fabs(actual[side] - expected[side]) > kTolerance) {
      std::ostringstream out;
      out << "resumed with " << side << " position " << actual[side] << " where the records expect " << expected[side];
      defects.push_back(out.str());
    }
  }
  std::set<std::string> known;
  if (record.is_object()) {
    known.insert(field_text(record.value("pending_exit_order_id", Json(""))));
    for (const auto& cycle : record.value("parked_cycles", Json::array())) {
      known.insert(field_text(cycle.value("ordId", Json(""))));
    }
  }
  for (const auto& order : w.sim.orders(okxsim::kDemoAccount)) {
    const std::string state = field_text(order["state"]);
    if (field_text(order["instId"]) != kCrashContract || (state != "live" && state != "partially_filled")) continue;
    if (strategy_order(order) && !known.count(field_text(order["ordId"]))) {
      defects.push_back("strategy order resting that no record knows: " + order.dump());
    }
  }
}

// The kill at the Nth request of the first life, made by the simulator's
// request hook. The hook is armed until the wait for it ends, and never again.
struct RequestKill {
  std::mutex mutex;
  bool armed = false;  // guarded by mutex
  bool fired = false;  // guarded by mutex

  bool has_fired() {
    std::lock_guard<std::mutex> lock(mutex);
    return fired;
  }
};

// Waits until the first life has made the kill's request, whether before or
// after the run came to rest: the number of requests a life makes until it
// comes to rest varies with how soon the rows are seen (visits at rest go on
// reading positions), so a point taken from the reference run may lie past
// it. Gives up when the life ends by itself or the run limit passes. Disarms
// the hook either way, so that no later request of this life or the next can
// kill; true when the kill happened.
bool await_request_kill(World& w, RequestKill& kill) {
  eventually([&] { return kill.has_fired(); }, std::chrono::duration_cast<milliseconds>(kRunLimit), milliseconds(10),
             [&] { return w.worker_ended(); });
  // The hook holds the mutex from the kill until it has marked it, so a
  // worker seen dead here has been marked by now if the hook killed it.
  std::lock_guard<std::mutex> lock(kill.mutex);
  kill.armed = false;
  return kill.fired;
}

}  // namespace

std::string KillPoint::label() const {
  if (request > 0) return "request " + std::to_string(request) + (after ? " after" : " before");
  std::string out = "timer";
  for (const auto& t : at) out += " " + std::to_string(t.count()) + "ms";
  return out;
}

Json crash_config(const Json& overrides) { return layered_test_config(overrides); }

CrashEnding run_crash(const CrashScenario& scenario, const KillPoint& kill) {
  CrashEnding ending;
  World w(scenario);
  const auto begun = Clock::now();

  // The hook counts the first life's requests and kills at the chosen one.
  RequestKill request_kill;
  request_kill.armed = kill.request > 0;
  std::vector<std::string> operations;
  std::deque<std::string> journal;  // the last requests of every life, with their times
  std::atomic<int> pid{0};
  int count = 0;
  w.sim.set_request_hook([&](const std::string& operation, bool after) {
    std::lock_guard<std::mutex> lock(request_kill.mutex);
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << std::chrono::duration<double>(Clock::now() - begun).count() << " "
         << operation << (after ? " handled" : " received");
    journal.push_back(line.str());
    if (journal.size() > kJournalRequests) journal.pop_front();
    if (request_kill.fired) return true;
    if (!after) {
      ++count;
      operations.push_back(operation);
    }
    if (request_kill.armed && kill.request == count && kill.after == after && pid > 0) {
      ending.killed_at = operation + (after ? " after" : " before");
      kill_now(pid);
      request_kill.fired = true;
      request_kill.armed = false;
      return after;
    }
    return true;
  });

  w.start_worker();
  pid = w.worker->pid();
  int kills = 0;
  if (kill.request > 0) {
    if (await_request_kill(w, request_kill)) {
      ++kills;
      w.kill_worker();
      check_state_whole(w, "after kill at " + ending.killed_at, ending.defects);
    }
  } else {
    for (size_t i = 0; i < kill.at.size(); ++i) {
      if (i > 0) w.start_worker();
      const auto when = w.started + kill.at[i];
      const Settle rest = settle(w, [&] { return Clock::now() >= when; });
      if (rest.settled || w.worker_ended() || Clock::now() < when) break;
      ++kills;
      w.kill_worker();
      check_state_whole(w, "after timer kill " + std::to_string(i + 1), ending.defects);
    }
    if (!kill.at.empty()) ending.killed_at = kill.label() + " (" + std::to_string(kills) + " done)";
  }
  const bool killed = kills > 0;
  ending.reached = killed;

  // The last life starts after the last kill; a run that was never killed
  // goes on in its first life.
  if (!w.worker) w.start_worker();

  const Settle rest = settle(w);
  std::vector<std::string> last_requests;
  {
    std::lock_guard<std::mutex> lock(request_kill.mutex);
    ending.operations = operations;
    last_requests.assign(journal.begin(), journal.end());
  }
  ending.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
  const std::string phase = field_text(w.telemetry().value("phase", Json("")));
  if (!rest.settled) {
    ending.outcome = "did not settle";
    const std::string why = rest.ended ? "the worker ended before the run settled"
                                       : "the run did not settle within " + std::to_string(kRunLimit.count()) + " s";
    ending.defects.push_back(why + " (worker phase '" + phase + "', row " + w.row().dump() + ")\n" +
                             w.stall_report(last_requests));
  } else if (rest.row.value("error", Json("")) == "" && rest.error_at_rest.empty()) {
    ending.outcome = killed ? "resumed" : "kill point not reached";
  } else {
    const std::string error = field_text(rest.row.value("error", Json("")));
    ending.outcome = "blocked: " + rest.error_at_rest;
    if (error != rest.error_at_rest) {
      ending.defects.push_back("contract error changed while it should stay blocked: '" + rest.error_at_rest +
                               "' then '" + error + "'");
    }
    if (!killed) ending.defects.push_back("blocked although the worker was never killed");
    if (killed && w.sim.call_count("place_order") != w.orders_at_start) {
      ending.defects.push_back("a blocked contract sent orders in its last worker life");
    }
  }
  if (!w.stop_worker() && !rest.settled) ending.defects.back() += "  the worker did not end within 10 s of SIGINT\n";
  check_state_whole(w, "at the end", ending.defects);
  check_client_ids_unique(w, ending.defects);
  for (const auto& request : w.sim.requests("place_order")) {
    const Json body = Json::parse(request.body);
    std::string line = order_line(body);
    if (field_text(body.value("clOrdId", Json(""))).rfind("ORVOR", 0) == 0) line += " guarded";
    ending.orders.push_back(line);
  }
  if (ending.outcome == "resumed" || ending.outcome == "kill point not reached") check_resumed(w, ending.defects);
  return ending;
}

}  // namespace harbrook::testing
