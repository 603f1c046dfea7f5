#include "launcher/demo_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "launcher/child_process.h"
#include "launcher/data_directory.h"
#include "launcher/demo_setup.h"
#include "launcher/serve_command.h"

extern char** environ;

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr long long kDefaultDemoPort = 9002;
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kSimulatorName = "okx-simulator";
// Applies to the simulator and the console separately. Both error texts spell out 60 seconds and
// must change with it.
constexpr auto kStartLimit = seconds(60);
// Counted once the console is gone, so the time before the last SIGKILL can reach about 5 + 20 + 5
// = 30 seconds: console, workers, simulator.
constexpr auto kWorkerStopLimit = seconds(20);
constexpr auto kStopLimit = seconds(5);
constexpr auto kPollStep = milliseconds(100);

// What the console and its workers must not inherit: the caller's exchange
// credentials, data-directory and state-file settings, listening address and
// exchange or analysis addresses.
bool inherited(std::string_view entry) {
  for (const char* prefix : {"OKX_", "ORVO_"}) {
    if (entry.rfind(prefix, 0) == 0) return false;
  }
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const char* dropped : {"HARBROOK_DATA_DIR", "HARBROOK_APP_DATA_DIR", "HARBROOK_OKX_BASE_URL",
                              "HARBROOK_ANALYSIS_URL", "WEB_HOST", "WEB_PORT", "WEB_ALLOWED_HOSTS", "COOKIE_SECURE",
                              kReadyFileVariable}) {
    if (name == dropped) return false;
  }
  return true;
}

std::vector<std::string> demo_environment(const std::string& simulator_url) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (inherited(*entry)) env.emplace_back(*entry);
  }
  env.push_back("HARBROOK_OKX_BASE_URL=" + simulator_url);
  // The analysis feed is asked on the simulator too, which knows no such page:
  // the demo contracts take their ranges from their own configuration.
  env.push_back("HARBROOK_ANALYSIS_URL=" + simulator_url);
  return env;
}

fs::path make_temporary_demo_directory() {
  std::string pattern = (fs::temp_directory_path() / "harbrook-demo-").string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create a temporary directory: " + std::string(std::strerror(errno)));
  }
  return fs::path(pattern);
}

bool accepts_connections(long long port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kLoopback, &address.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// True when the console's ready file names that process.
bool announced_by(const fs::path& ready, pid_t console) {
  std::ifstream file(ready);
  long long pid = -1;
  return file >> pid && pid == console;
}

// A file that cannot be opened gives an empty string, so a missing log does not hide the error
// being reported. Of 2000 bytes the last 1500 are returned, from offset 500.
std::string tail_of_file(const fs::path& path, size_t count = 1500) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  return all.size() <= count ? all : all.substr(all.size() - count);
}

// The children and the signals that stop the demo. Every signal the demo waits
// for is blocked from the start, so none is lost between two waits.
class Supervisor {
 public:
  // A blocked signal stays pending until sigtimedwait takes it; unblocked, SIGINT would by default
  // end the process at once with its children still running.
  Supervisor() {
    sigemptyset(&stop_signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals_, sig);
    waited_ = stop_signals_;
    sigaddset(&waited_, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &waited_, nullptr);
#ifdef PR_SET_CHILD_SUBREAPER
    // Workers the console started become ours when the console ends, so that
    // they can be waited for too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  }

  pid_t simulator = -1;
  pid_t console = -1;
  bool stop_requested = false;
  std::string ended;  // which child ended by itself

  // Waits up to `limit` for a signal; notes a stop request and reaps children.
  void pause(milliseconds limit) {
    // A limit of 100 ms becomes 0 s and 100000000 ns, 1000 ms becomes 1 s and 0 ns. A limit of
    // zero only looks for a signal already pending.
    const timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000L};
    const int sig = ::sigtimedwait(&waited_, nullptr, &wait);
    if (sig > 0 && sigismember(&stop_signals_, sig)) stop_requested = true;
    reap();
  }

  // Collects every ended child; notes the console or the simulator.
  void reap() {
    int status = 0;
    pid_t pid;
    // Several children ending together can leave a single pending SIGCHLD, so this repeats until
    // no ended child is left. Setting the pid to -1 tells the waiting loops that the child is
    // gone, and keeps a later kill from hitting a reused pid.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == console) {
        console = -1;
        if (ended.empty()) ended = "the console";
      } else if (pid == simulator) {
        simulator = -1;
        if (ended.empty()) ended = "the exchange simulator";
      }
    }
  }

  // Stops every child: the trading workers first (interrupted like on a
  // terminal, they leave positions and orders as they are), then the console,
  // then the simulator the workers were talking to.
  void stop_all() {
    if (console > 0) {
      // The list must be read while the console lives: after its end the workers are no longer its
      // children.
      for (pid_t worker : children_of(console)) ::kill(worker, SIGINT);
      stop(console, SIGTERM, kStopLimit);
    }
    // Workers that outlived the console are children of the demo now.
    const auto deadline = Clock::now() + kWorkerStopLimit;
    while (Clock::now() < deadline && !others().empty()) pause(kPollStep);
    for (pid_t pid : others()) ::kill(pid, SIGKILL);
    while (!others().empty()) pause(kPollStep);
    if (simulator > 0) stop(simulator, SIGTERM, kStopLimit);
  }

 private:
  // Children other than the simulator (the console is gone by then).
  std::vector<pid_t> others() {
    reap();
    std::vector<pid_t> out;
    for (pid_t pid : children_of(::getpid())) {
      if (pid != simulator) out.push_back(pid);
    }
    return out;
  }

  // pid refers to the member console or simulator. reap, called through pause, sets that member to
  // -1, and this ends the loop early; the copy in target keeps the number for the signals.
  void stop(pid_t& pid, int sig, milliseconds limit) {
    const pid_t target = pid;
    ::kill(target, sig);
    const auto deadline = Clock::now() + limit;
    while (pid == target && Clock::now() < deadline) pause(kPollStep);
    // Still there at the limit: SIGKILL cannot be ignored, so the wait below may block, and it is
    // repeated only when a signal interrupts it.
    if (pid == target) {
      ::kill(target, SIGKILL);
      int status = 0;
      while (::waitpid(target, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
  }

  sigset_t stop_signals_;
  sigset_t waited_;
};

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the simulator's "okx-simulator listening on http://127.0.0.1:<port>".
std::string read_simulator_address(Supervisor& supervisor, int output, const fs::path& log) {
  std::string line;
  const auto deadline = Clock::now() + kStartLimit;
  // Collects output until the first line feed, since one read may bring just part of the line. A
  // requested stop returns an empty string, so the caller must test stop_requested before using
  // the result.
  while (line.find('\n') == std::string::npos) {
    if (supervisor.stop_requested) return "";
    if (supervisor.simulator < 0) throw Failure("the exchange simulator ended at start: " + tail_of_file(log));
    if (Clock::now() > deadline) throw Failure("the exchange simulator did not start within 60 seconds");
    pollfd fd{output, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(kPollStep.count())) > 0) {
      char buffer[256];
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n > 0) line.append(buffer, static_cast<size_t>(n));
      // At end of file poll returns at once each time; the pause keeps this loop from spinning
      // until the simulator has been reaped.
      if (n == 0) supervisor.pause(kPollStep);  // closed: the simulator is ending
    }
    supervisor.pause(milliseconds(0));
  }
  line.resize(line.find('\n'));
  const std::string url = line.substr(line.rfind(' ') + 1);
  // Built by appending: chains of operator+ on temporaries trip a false
  // -Warray-bounds in GCC 12.
  std::string expected = "http://";
  expected += kLoopback;
  expected += ':';
  if (url.rfind(expected, 0) != 0 || url.size() == expected.size()) {
    throw Failure("the exchange simulator announced an unexpected address: " + line);
  }
  return url;
}

void print_welcome(const std::string& url, const DemoInstallation& demo, const fs::path& dir, bool temporary,
                   const std::string& simulator_url, uint64_t seed) {
  std::cout << "Harbrook demo: the admin console on a simulated exchange; nothing leaves this machine.\n"
            << "  Console:        " << url << "\n"
            << "  Administrator:  " << kDemoAdministrator << "\n"
            << "  Password:       " << demo.password << "   (shown only now)\n"
            << "  Data directory: " << dir.string()
            << (temporary ? "   (removed when the demo stops)" : "   (emptied by the next demo run in it)") << "\n"
            << "  Exchange:       okx-simulator at " << simulator_url << "/, market seed " << seed << "\n"
            << "Log in, switch a contract on under 交易对参数, start the demo engine under 引擎与设置 and\n"
            << "watch 策略总览 and 账户明细. Press Ctrl-C to stop the console, the worker and the simulator.\n"
            << std::flush;
}

}  // namespace

// A path given by option is the sole candidate, with no fallback to the two usual places. A
// candidate counts only when it is a regular file this process may execute.
fs::path find_simulator(const std::optional<std::string>& option, const fs::path& executable) {
  std::vector<fs::path> candidates;
  if (option && !option->empty()) {
    candidates.push_back(fs::absolute(*option));
  } else {
    candidates = {executable.parent_path() / kSimulatorName, executable.parent_path() / "tools" / kSimulatorName};
  }
  std::string looked;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  throw ConflictError("No exchange simulator found (looked for " + looked +
                      "). Build it with scripts/build.sh okx-simulator or name it with --simulator PATH.");
}

int run_demo(const CommandLine& cli, const fs::path& executable) {
  const long long port = cli.port.value_or(kDefaultDemoPort);
  if (port < 1 || port > 65535) throw UsageError("Port must be between 1 and 65535.");
  const fs::path simulator_binary = find_simulator(cli.simulator, executable);

  // From here on a Ctrl-C waits until the demo can stop what it started.
  Supervisor supervisor;
  const bool temporary = !cli.data_dir || cli.data_dir->empty();
  const fs::path dir = temporary ? make_temporary_demo_directory() : resolve_data_dir(cli.data_dir, executable);
  DemoInstallation demo;
  try {
    if (!temporary) claim_demo_directory(dir);
    demo = set_up_demo(dir);
  } catch (...) {
    std::error_code ec;
    if (temporary) fs::remove_all(dir, ec);
    throw;
  }
  const fs::path runtime = dir / "runtime";

  int status = 0;
  try {
    uint64_t seed = 0;
    for (unsigned char byte : random_bytes(4)) seed = seed << 8 | byte;
    const StartedChild simulator = start_child(ChildLaunch{
        {simulator_binary.string(), "--port", "0", "--walk", std::to_string(seed)},
        demo_environment(""),
        dir,
        runtime / "simulator.log",
        true});
    supervisor.simulator = simulator.pid;
    std::string simulator_url;
    try {
      simulator_url = read_simulator_address(supervisor, simulator.output, runtime / "simulator.log");
    } catch (...) {
      ::close(simulator.output);
      throw;
    }
    ::close(simulator.output);

    if (!supervisor.stop_requested) {
      register_demo_credentials(simulator_url, demo.credentials);
      // Ready when our own console says it holds the port: anything else
      // listening there (another console) would accept connections too.
      const fs::path ready = runtime / "demo-console.ready";
      std::error_code ignored;
      fs::remove(ready, ignored);
      std::vector<std::string> console_env = demo_environment(simulator_url);
      console_env.push_back(std::string(kReadyFileVariable) + "=" + ready.string());
      supervisor.console = start_child(ChildLaunch{{executable.string(), "serve", "--data-dir", dir.string(), "--host",
                                                  kLoopback, "--port", std::to_string(port), "--no-browser"},
                                                 console_env,
                                                 dir,
                                                 runtime / "demo-console.log",
                                                 false})
                               .pid;
      const pid_t console = supervisor.console;
      const auto deadline = Clock::now() + kStartLimit;
      while (!supervisor.stop_requested && !(announced_by(ready, console) && accepts_connections(port))) {
        if (supervisor.console < 0) {
          throw Failure("the console did not start:\n" + tail_of_file(runtime / "demo-console.log"));
        }
        if (Clock::now() > deadline) throw Failure("the console did not start within 60 seconds");
        supervisor.pause(kPollStep);
      }
    }
    if (!supervisor.stop_requested) {
      std::string url = "http://";
      url += kLoopback;
      url += ':';
      url += std::to_string(port);
      url += '/';
      print_welcome(url, demo, dir, temporary, simulator_url, seed);
    }
    while (!supervisor.stop_requested && supervisor.ended.empty()) supervisor.pause(seconds(1));
    if (!supervisor.stop_requested) {
      const fs::path log = runtime / (supervisor.ended == "the console" ? "demo-console.log" : "simulator.log");
      throw Failure(supervisor.ended + " ended unexpectedly:\n" + tail_of_file(log));
    }
    std::cout << "Stopping the demo..." << std::endl;
  } catch (const std::exception& e) {
    std::cerr << kProgramName << " demo: " << e.what() << std::endl;
    status = 1;
  }
  supervisor.stop_all();
  if (temporary) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  if (status == 0) std::cout << "Demo stopped." << std::endl;
  return status;
}

}  // namespace harbrook::launcher
