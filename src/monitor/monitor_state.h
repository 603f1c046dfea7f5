#pragma once
// Inside the monitor: the state its threads share, and the collection of one
// scope. Threads hold the state by shared pointer, so it outlives the Monitor
// object; once `stopping` is set no thread writes anything.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "monitor/monitor.h"

namespace harbrook::monitor {

// (account root as normalised text, mode)
using Scope = std::pair<std::string, std::string>;

struct Monitor::State {
  MonitorOptions options;  // constant after construction

  // Guards everything below, every read and write of a snapshot file and
  // every write of a history database. Re-entrant; never held while the
  // exchange is read or while pausing.
  std::recursive_mutex mutex;
  std::condition_variable_any wake;  // stopping, a collection ended
  std::set<Scope> collecting;
  std::set<Scope> watched;
  std::set<std::string> removed;     // roots
  std::map<Scope, double> next_at;   // earliest time of a scope's next collection
  int slots_used = 0;
  bool clock_running = false;
  bool stopping = false;

  double now() const { return options.now(); }
  // True when nothing more may be written for the root. REQUIRES: mutex held.
  bool dropped(const std::string& root) const { return stopping || removed.count(root) > 0; }
};

std::string root_key(const std::filesystem::path& root);

// Reads every due section of the scope and stores it; returns when done, when
// the root is removed, the monitor stops or the scope's credentials change.
// Raises when it cannot start (credentials unreadable, location not creatable).
void collect(Monitor::State& state, const Scope& scope);

}  // namespace harbrook::monitor
