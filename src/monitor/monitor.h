#pragma once
// The account monitor: a read-only view of each trading account's exchange
// account, collected in the console process independently of the worker.
//
// Monitor collects in background threads (a clock thread and at most two
// collectors across all accounts and modes) into one snapshot file and one
// history database per scope (account root, mode, credential fingerprint).
// Readers never wait for the exchange: overview() and snapshot() read only
// what is stored. SnapshotReader reads the same files and never collects.
//
// Thread safety: every member may be called from any request thread.

#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"

namespace harbrook::monitor {

class Monitor {
 public:
  Monitor();
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Adds the mode to the root's watch file and schedules a collection; with
  // refresh, forgets the scope's earliest-next time first. Does nothing when
  // the mode's credentials are incomplete.
  virtual void enable(const std::filesystem::path& root, const std::string& mode, bool refresh = false);
  // Starts a collection of the scope when one is allowed.
  virtual void schedule(const std::filesystem::path& root, const std::string& mode);
  // {mode, configured, sections (balance, positions, funding, each with
  // stale), refreshing, server_time}. Enables the scope when configured.
  virtual Json overview(const std::filesystem::path& root, const std::string& mode);
  // {configured, sections, daily, curve, excluded_bills, refreshing,
  // server_time, period_start, timezone} for the last `days` days.
  virtual Json snapshot(const std::filesystem::path& root, const std::string& mode, int days);
  // Stops every further read and write for the root; results in flight are
  // dropped.
  virtual void remove(const std::filesystem::path& root);

 protected:
  struct State;
  std::unique_ptr<State> state_;
};

// A Monitor whose enable and schedule do nothing (the operator console).
class SnapshotReader : public Monitor {
 public:
  void enable(const std::filesystem::path& root, const std::string& mode, bool refresh = false) override;
  void schedule(const std::filesystem::path& root, const std::string& mode) override;
};

}  // namespace harbrook::monitor
