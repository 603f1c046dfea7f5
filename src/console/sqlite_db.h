#pragma once
// A thin layer over the SQLite C API for the control store.
//
//  Connection   one open database, which must exist (never created here); a
//               10-second busy timeout; not shared between threads at once.
//  Statement    a prepared statement with 1-based binding and rows readable by
//               column name (row_json) or position.
//  Transaction  a group of statements: commits on commit(), rolls back when
//               destroyed uncommitted (the group failed). kImmediate takes the
//               write lock at once for read-modify-write groups.
//
// Failures raise std::runtime_error with SQLite's message; the console maps them
// to its 500 answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace harbrook::console {

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  bool column_exists(std::string_view table, std::string_view column);
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind_null(int index);

  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::string text(int column) const;
  double real(int column) const;
  int64_t integer(int column) const;
  bool is_null(int column) const;
  // The current row as a JSON object keyed by column name.
  Json row_json() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction {
 public:
  enum Kind { kDeferred, kImmediate };
  Transaction(Connection& connection, Kind kind = kDeferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace harbrook::console
