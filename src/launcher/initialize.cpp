#include "launcher/initialize.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/password_hash.h"
#include "launcher/data_directory.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;

// Another process (a console) may hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, password TEXT NOT NULL)";

// Runs `sql` through `call`, naming a failure of SQLite with the statement.
template <typename Call>
decltype(auto) guarded(const char* sql, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const SQLite::Exception& error) {
    throw std::runtime_error(std::string("control database: ") + error.what() + " (" + sql + ")");
  }
}

SQLite::Database open_database(const fs::path& path) {
  try {
    return SQLite::Database(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  } catch (const SQLite::Exception& error) {
    throw std::runtime_error("cannot open " + path.string() + ": " + error.what());
  }
}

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
    SQLite::Database db = open_database(path);
    SQLite::Transaction group =
        guarded("BEGIN IMMEDIATE", [&] { return SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE); });
    guarded(kCreateUsers, [&] { db.exec(kCreateUsers); });
    const char* any_user = "SELECT 1 FROM users LIMIT 1";
    if (guarded(any_user, [&] { return SQLite::Statement(db, any_user).executeStep(); })) {
      throw ConflictError("Administrator already exists; use the dashboard to change the password.");
    }
    const char* insert_user = "INSERT INTO users (name, password) VALUES (?, ?)";
    guarded(insert_user, [&] {
      SQLite::Statement insert(db, insert_user);
      insert.bind(1, name);
      insert.bind(2, hash);
      insert.exec();
    });
    guarded("COMMIT", [&] { group.commit(); });
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path.string());
  }
  return name;
}

}  // namespace harbrook::launcher
