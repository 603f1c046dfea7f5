#include "console/store/sqlite_db.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace harbrook::console {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// Runs `call`, naming a failure of SQLite with `what`.
template <typename Call>
decltype(auto) guarded(const char* what, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const SQLite::Exception& error) {
    throw std::runtime_error(std::string(what) + ": " + error.what());
  }
}

SQLite::Database open(const std::filesystem::path& path) {
  return guarded("control store", [&] {
    return SQLite::Database(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
  });
}

SQLite::Statement prepare(Connection& connection, std::string_view sql) {
  return guarded("control store prepare", [&] { return SQLite::Statement(connection.database(), std::string(sql)); });
}

SQLite::Transaction begin(Connection& connection, Transaction::Kind kind) {
  return guarded("control store", [&] {
    if (kind == Transaction::kImmediate) {
      return SQLite::Transaction(connection.database(), SQLite::TransactionBehavior::IMMEDIATE);
    }
    return SQLite::Transaction(connection.database());
  });
}

}  // namespace

Connection::Connection(const std::filesystem::path& path) : db_(open(path)) {}

void Connection::exec(std::string_view sql) {
  guarded("control store", [&] { db_.exec(std::string(sql)); });
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

bool Connection::column_exists(std::string_view table, std::string_view column) {
  Statement info(*this, "SELECT name FROM pragma_table_info(?)");
  info.bind(1, table);
  while (info.step()) {
    if (info.text(0) == column) return true;
  }
  return false;
}

Statement::Statement(Connection& connection, std::string_view sql) : statement_(prepare(connection, sql)) {}

Statement& Statement::bind(int index, std::string_view text) {
  guarded("control store bind", [&] { statement_.bind(index, std::string(text)); });
  return *this;
}

Statement& Statement::bind(int index, double value) {
  guarded("control store bind", [&] { statement_.bind(index, value); });
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  guarded("control store bind", [&] { statement_.bind(index, value); });
  return *this;
}

Statement& Statement::bind_null(int index) {
  guarded("control store bind", [&] { statement_.bind(index); });
  return *this;
}

bool Statement::step() {
  return guarded("control store step", [&] { return statement_.executeStep(); });
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int column) const {
  const SQLite::Column value = statement_.getColumn(column);
  const char* text = value.getText();
  return std::string(text, static_cast<size_t>(value.getBytes()));
}

double Statement::real(int column) const { return statement_.getColumn(column).getDouble(); }
int64_t Statement::integer(int column) const { return statement_.getColumn(column).getInt64(); }
bool Statement::is_null(int column) const { return statement_.isColumnNull(column); }

Json Statement::row_json() const {
  Json row = Json::object();
  for (int i = 0; i < statement_.getColumnCount(); ++i) {
    const std::string name = statement_.getColumnName(i);
    switch (statement_.getColumn(i).getType()) {
      case SQLITE_INTEGER: row[name] = integer(i); break;
      case SQLITE_FLOAT: row[name] = real(i); break;
      case SQLITE_NULL: row[name] = nullptr; break;
      default: row[name] = text(i); break;
    }
  }
  return row;
}

Transaction::Transaction(Connection& connection, Kind kind) : group_(begin(connection, kind)) {}

void Transaction::commit() {
  guarded("control store", [&] { group_.commit(); });
}

}  // namespace harbrook::console
