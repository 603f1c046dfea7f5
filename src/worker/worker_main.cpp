#include "worker/worker_main.h"

#include <cstdlib>
#include <iostream>

#include "core/roots.h"
#include "worker/worker.h"

namespace harbrook::worker {

int worker_main(const std::vector<std::string>& args) {
  WorkerOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--mode" && i + 1 < args.size()) {
      options.mode = args[++i];
    } else if (args[i].rfind("--mode=", 0) == 0) {
      options.mode = args[i].substr(7);
    } else if (args[i] == "--loop-pause" && i + 1 < args.size()) {
      // Test runs against the loopback simulator shorten the pause between
      // loops; it can only be made shorter than the standard, never longer.
      const std::string& text = args[++i];
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(seconds >= 0) || !(seconds < options.loop_pause_seconds)) {
        std::cerr << "invalid --loop-pause: " << text << std::endl;
        return 2;
      }
      options.loop_pause_seconds = seconds;
    } else {
      std::cerr << "unrecognized worker argument: " << args[i] << std::endl;
      return 2;
    }
  }
  if (options.mode != "demo" && options.mode != "live") {
    std::cerr << "invalid --mode: " << options.mode << " (demo or live)" << std::endl;
    return 2;
  }
  options.account_root = account_root();
  const char* account_id = std::getenv("ORVO_ACCOUNT_ID");
  if (account_id && *account_id) options.account_id = account_id;
  return run_worker(options);
}

}  // namespace harbrook::worker
