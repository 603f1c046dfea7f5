#include "console/store/control_store.h"

#include "core/random.h"

namespace harbrook::console {
namespace {

// Each group is created only when missing; the order is part of the file format.
constexpr const char* kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, password TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (token TEXT PRIMARY KEY, user TEXT, csrf TEXT, expires REAL);
CREATE TABLE IF NOT EXISTS attempts (ip TEXT PRIMARY KEY, count INTEGER, since REAL);
CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL, user TEXT, action TEXT,
  symbol TEXT, detail TEXT, account_id TEXT NOT NULL DEFAULT 'default');
)sql";

constexpr const char* kAccountTables = R"sql(
CREATE TABLE IF NOT EXISTS trading_accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  note TEXT NOT NULL, revision TEXT NOT NULL, created_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS deleted_accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL, deleted_at REAL NOT NULL,
  metadata TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

constexpr const char* kTemplateTable = R"sql(
CREATE TABLE IF NOT EXISTS strategy_templates (id TEXT PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  category TEXT NOT NULL, note TEXT NOT NULL, rules TEXT NOT NULL, revision TEXT NOT NULL, updated_at REAL NOT NULL);
)sql";

// The administrator's second factor: the sealed secret, the digests of the
// unused recovery codes (a JSON array), the last time step a code was used in,
// and whether the enrolment was confirmed.
constexpr const char* kSecondFactorTable = R"sql(
CREATE TABLE IF NOT EXISTS second_factors (user TEXT PRIMARY KEY, secret TEXT NOT NULL, recovery TEXT NOT NULL,
  last_step INTEGER NOT NULL, enabled INTEGER NOT NULL, created_at REAL NOT NULL);
)sql";

constexpr size_t kIdleConnections = 16;

}  // namespace

ControlStore::Handle::~Handle() {
  if (store_ && connection_) store_->give_back(std::move(connection_));
}

ControlStore::Handle ControlStore::db() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Handle(*this, std::move(connection));
    }
  }
  return Handle(*this, std::make_unique<Connection>(path_));
}

void ControlStore::give_back(std::unique_ptr<Connection> connection) {
  // A connection left inside a transaction (a failed group) must not serve the
  // next request; roll it back or drop it.
  try {
    if (connection->in_transaction()) connection->exec("ROLLBACK");
  } catch (...) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < kIdleConnections) idle_.push_back(std::move(connection));
}

void prepare_control_store(Connection& db, double now) {
  Transaction group(db, Transaction::kImmediate);
  db.exec(kCoreTables);
  db.exec(kAccountTables);
  db.exec(kTemplateTable);
  db.exec(kSecondFactorTable);

  {
    Statement count(db, "SELECT COUNT(*) FROM trading_accounts");
    count.step();
    if (count.integer(0) == 0) {
      Statement insert(db, "INSERT INTO trading_accounts (id, name, note, revision, created_at) VALUES (?, ?, '', ?, ?)");
      insert.bind(1, "default").bind(2, "主账户").bind(3, random_hex(32)).bind(4, now).run();
    }
  }
  {
    Statement valid(db,
                    "SELECT 1 FROM app_settings s JOIN trading_accounts a ON a.id = s.value "
                    "WHERE s.key = 'primary_account'");
    if (!valid.step()) {
      Statement first(db, "SELECT id FROM trading_accounts ORDER BY created_at, id LIMIT 1");
      first.step();
      Statement repair(db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('primary_account', ?)");
      repair.bind(1, first.text(0)).run();
    }
  }
  if (!db.column_exists("audit", "account_id")) {
    db.exec("ALTER TABLE audit ADD COLUMN account_id TEXT NOT NULL DEFAULT 'default'");
  }
  {
    Statement users(db, "SELECT 1 FROM users LIMIT 1");
    if (!users.step()) throw std::runtime_error(kNoAdministratorMessage);
  }
  group.commit();
}

Json account_rows(Connection& db) {
  Json rows = Json::array();
  Statement select(db, "SELECT id, name, note, revision, created_at FROM trading_accounts ORDER BY created_at, id");
  while (select.step()) rows.push_back(select.row_json());
  return rows;
}

Json account_row(Connection& db, const std::string& id) {
  Statement select(db, "SELECT id, name, note, revision, created_at FROM trading_accounts WHERE id = ?");
  select.bind(1, id);
  return select.step() ? select.row_json() : Json();
}

std::string primary_account(Connection& db) {
  Statement select(db, "SELECT value FROM app_settings WHERE key = 'primary_account'");
  return select.step() ? select.text(0) : std::string();
}

}  // namespace harbrook::console
