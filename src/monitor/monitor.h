#pragma once
// The account monitor: a read-only view of each trading account's exchange
// account, collected in the console process independently of the worker.
//
// Monitor collects in background threads (a clock thread and at most two
// collectors across all accounts and modes) into one snapshot file and one
// history database per scope (account root, mode, credential fingerprint; see
// store.h and history.h). Only read operations of the exchange are called.
// Readers never wait for the exchange: overview() and snapshot() read only
// what is stored. SnapshotReader reads the same files and never collects: it
// creates no file and no thread.
//
// A scope is watched from its first enable or schedule until its root is
// removed; the clock thread schedules every watched scope once a minute, and a
// scope is collected at most once a minute (sections are skipped until their
// own refresh interval has passed, except that the windowed ones, bills, fills
// and closed positions, are read at once in a collection whose positions read
// shows a changed size or average price: a fill). Threads never keep the
// process alive;
// destroying the monitor ends them at their next pause and stops every write.
//
// Thread safety: every member may be called from any request thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "monitor/credentials.h"

namespace harbrook::monitor {

// Seams for tests; empty members take the real clock, sleeps and clients.
struct MonitorOptions {
  // Seconds since the epoch.
  std::function<double()> now;
  // The pauses between reads (0.45 s); the real one ends early when the monitor
  // is destroyed.
  std::function<void(double seconds)> pause;
  // The three exchange clients of a collection.
  std::function<ExchangeClients(const MonitorCredentials&, const std::string& mode)> clients;
  // Whether schedule() starts the clock thread; tests drive tick() instead.
  bool clock_thread = true;
  // Told when a damaged monitor file was set aside (see store.h).
  std::function<void(const std::string& message)> report;
};

class Monitor {
 public:
  Monitor();
  explicit Monitor(MonitorOptions options);
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Adds the mode to the root's watch file and schedules a collection; with
  // refresh, forgets the scope's earliest-next time first. Does nothing when
  // the mode's credentials are incomplete. Raises what reading the credentials
  // or the watch file raises.
  virtual void enable(const std::filesystem::path& root, const std::string& mode, bool refresh = false);
  // Starts a collection of the scope when one is allowed: the root is not
  // removed, the scope is due (60 s after its last start), not being collected,
  // and one of the two collection slots is free.
  virtual void schedule(const std::filesystem::path& root, const std::string& mode);
  // {mode, configured, sections (balance, positions, funding, each with
  // stale), refreshing, server_time}. Enables the scope when configured.
  virtual Json overview(const std::filesystem::path& root, const std::string& mode);
  // {configured, sections, daily, curve, excluded_bills, refreshing,
  // server_time, period_start, timezone} for the last `days` days (UTC+8);
  // {configured: false, sections: {}, daily: [], curve: [], refreshing: false}
  // without credentials. Never collects.
  virtual Json snapshot(const std::filesystem::path& root, const std::string& mode, int days);
  // The text of snapshot(root, mode, days) with the members of `extra` added
  // at its end, as the details route answers it. While the stored files are
  // unchanged the figures are reused and only the moment's members (stale
  // flags, refreshing, server_time) are written anew.
  struct DetailsText {
    bool configured = false;
    std::string text;
  };
  virtual DetailsText details_text(const std::filesystem::path& root, const std::string& mode, int days,
                                   const Json& extra);
  // Stops every further read and write for the root, for the life of the
  // monitor; results in flight are dropped.
  virtual void remove(const std::filesystem::path& root);

  // One beat of the clock thread: schedules every watched scope, earliest due
  // first.
  void tick();
  // Blocks until no collection runs (tests, shutdown).
  void wait_until_idle();
  // The root's watch list (read_watch, a damaged one set aside and reported).
  Json watched_modes(const std::filesystem::path& root);

  struct State;

 protected:
  std::shared_ptr<State> state_;
};

// A Monitor whose enable and schedule do nothing (the operator console).
class SnapshotReader : public Monitor {
 public:
  SnapshotReader() = default;
  explicit SnapshotReader(MonitorOptions options) : Monitor(std::move(options)) {}

  void enable(const std::filesystem::path& root, const std::string& mode, bool refresh = false) override;
  void schedule(const std::filesystem::path& root, const std::string& mode) override;
};

// Schedules every "live" or "demo" listed in the watch file of each root (the
// console's start). A root whose watch file cannot be read is skipped.
void resume_watched(Monitor& monitor, const std::vector<std::filesystem::path>& roots);

}  // namespace harbrook::monitor
