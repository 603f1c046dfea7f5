#pragma once
// The control store's connections, statements and transactions: SQLiteCpp's,
// with the settings and the error texts the console relies on.
//
//  Connection   one open database, which must exist (never created here); a
//               10-second busy timeout; SQLite's default rollback journal (no
//               pragma is set); not shared between threads at once. Its
//               statements must end before it does.
//  Statement    a prepared statement with 1-based binding (chainable) and rows
//               readable by column name (row_json) or 0-based position; reading
//               a column without a current row throws.
//  Transaction  a group of statements: commits on commit(), rolls back when
//               destroyed uncommitted (the group failed). kImmediate takes the
//               write lock at once for read-modify-write groups.
//
// Failures raise std::runtime_error with SQLite's message ("control store: ...",
// "control store prepare: ...", "... bind: ...", "... step: ..."); the console
// maps them to its 500 answer.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace harbrook::console {

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path);

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  bool column_exists(std::string_view table, std::string_view column);
  bool in_transaction() const;
  SQLite::Database& database() { return db_; }

 private:
  SQLite::Database db_;
};

class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind_null(int index);

  // True while a row is available.
  bool step();
  // Runs a statement to its end, whatever rows it returns.
  void run();

  std::string text(int column) const;
  double real(int column) const;
  int64_t integer(int column) const;
  bool is_null(int column) const;
  // The current row as a JSON object keyed by column name.
  Json row_json() const;

 private:
  SQLite::Statement statement_;
};

class Transaction {
 public:
  enum Kind { kDeferred, kImmediate };
  Transaction(Connection& connection, Kind kind = kDeferred);
  void commit();

 private:
  SQLite::Transaction group_;
};

}  // namespace harbrook::console
