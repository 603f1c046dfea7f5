#include "launcher/initialize.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/password_hash.h"
#include "launcher/data_directory.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, password TEXT NOT NULL)";

// Owns one connection; rolls back an open transaction when left by an error.
class Database {
 public:
  explicit Database(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error("cannot open " + path.string() + ": " + message);
    }
    // Another process (a console) may hold the write lock for a moment.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() {
    if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  void begin_immediate() {
    exec("BEGIN IMMEDIATE");
    in_transaction_ = true;
  }
  void commit() {
    exec("COMMIT");
    in_transaction_ = false;
  }

  bool has_rows(const char* sql) {
    sqlite3_stmt* stmt = prepare(sql);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(sql);
    return rc == SQLITE_ROW;
  }

  void insert_user(const std::string& name, const std::string& hash) {
    const char* sql = "INSERT INTO users (name, password) VALUES (?, ?)";
    sqlite3_stmt* stmt = prepare(sql);
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) fail(sql);
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sql);
    return stmt;
  }
  [[noreturn]] void fail(const char* sql) {
    throw std::runtime_error(std::string("control database: ") + sqlite3_errmsg(db_) + " (" + sql + ")");
  }

  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
};

}  // namespace

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string initialize(const fs::path& data_dir, std::string_view username, std::string_view password) {
  const std::string name = trim(username);
  if (name.empty() || utf8_length(name) > 64) throw ValidationError("Username must contain 1 to 64 characters.");
  const size_t length = utf8_length(password);
  if (length < 8 || length > 128) throw ValidationError("Password must contain 8 to 128 characters.");

  // The key derivation takes a noticeable moment; do it before the database is
  // locked for writing.
  const std::string hash = create_password_hash(password);

  const fs::path runtime = data_dir / "runtime";
  if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create directory " + runtime.string());
  }
  const fs::path path = control_database_path(data_dir);
  {
    Database db(path);
    db.begin_immediate();
    db.exec(kCreateUsers);
    if (db.has_rows("SELECT 1 FROM users LIMIT 1")) {
      throw ConflictError("Administrator already exists; use the dashboard to change the password.");
    }
    db.insert_user(name, hash);
    db.commit();
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path.string());
  }
  return name;
}

}  // namespace harbrook::launcher
