#pragma once
// The control store runtime/control.sqlite3: users, sessions, login attempts,
// audit trail, trading accounts, deleted account labels, console settings and
// strategy templates.
//
// ControlStore hands out connections from a small pool (db()); a handle returns
// its connection when it goes out of scope. A connection must not be held by two
// threads at once; the pool itself is thread-safe.
//
// prepare_control_store creates the missing tables in their fixed order, seeds
// the default trading account, repairs `primary_account` and adds the audit
// `account_id` column of older stores, all in one immediate transaction; it
// fails with "Run Harbrook setup before starting the console." when there is no
// user.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/store/sqlite_db.h"
#include "core/json.h"

namespace harbrook::console {

inline constexpr const char* kNoAdministratorMessage = "Run Harbrook setup before starting the console.";

class ControlStore {
 public:
  class Handle {
   public:
    Handle(ControlStore& store, std::unique_ptr<Connection> connection)
        : store_(&store), connection_(std::move(connection)) {}
    Handle(Handle&&) = default;
    ~Handle();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    ControlStore* store_;
    std::unique_ptr<Connection> connection_;
  };

  explicit ControlStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  Handle db();

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};

// `now` is the creation time of a seeded default account.
void prepare_control_store(Connection& db, double now);

// All trading_accounts rows as {id, name, note, revision, created_at}, ordered by
// created_at, then id.
Json account_rows(Connection& db);
// The row of one trading account; null when there is none.
Json account_row(Connection& db, const std::string& id);
// app_settings.primary_account; empty when unset.
std::string primary_account(Connection& db);

}  // namespace harbrook::console
