#include "monitor/history.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/decimal.h"
#include "monitor/reading.h"
#include "monitor/sections.h"

namespace harbrook::monitor {
namespace {

constexpr int kBusyTimeoutMs = 10000;

class Database {
 public:
  Database(const std::filesystem::path& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("history database: " + message);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error("history database: " + message);
    }
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
  }
  bool step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code != SQLITE_DONE) fail();
    return false;
  }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  Json real(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return nullptr;
    return sqlite3_column_double(statement_, column);
  }

 private:
  [[noreturn]] void fail() { throw std::runtime_error(std::string("history database: ") + sqlite3_errmsg(db_.get())); }

  Database& db_;
  sqlite3_stmt* statement_ = nullptr;
};

std::optional<Decimal> finite_field(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !(it->is_string() || it->is_number())) return std::nullopt;
  return Decimal::parse(field_text(row, key));
}

}  // namespace

std::optional<Exposure> exposure(const Json& position_rows) {
  if (!position_rows.is_array()) return std::nullopt;
  Decimal long_sum, short_sum;
  for (const Json& row : position_rows) {
    if (!row.is_object()) return std::nullopt;
    auto pos = finite_field(row, "pos");
    auto notional = finite_field(row, "notionalUsd");
    if (!pos || !notional) return std::nullopt;
    if (pos->is_zero()) continue;
    const std::string side = field_text(row, "posSide");
    if (side == "short" || (side == "net" && pos->sign() < 0)) {
      short_sum = short_sum + notional->abs();
    } else if (side == "long" || side == "net") {
      long_sum = long_sum + notional->abs();
    } else {
      return std::nullopt;
    }
  }
  return Exposure{long_sum.to_double(), short_sum.to_double()};
}

void add_sample(const std::filesystem::path& database, double now, double equity, const Exposure& exposure) {
  Database db(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("CREATE TABLE IF NOT EXISTS samples(at INTEGER PRIMARY KEY,equity REAL,long_value REAL,short_value REAL)");
  const int64_t at = static_cast<int64_t>(std::floor(now / kSampleBucketSeconds)) * kSampleBucketSeconds;
  Statement(db, "INSERT OR IGNORE INTO samples(at, equity, long_value, short_value) VALUES (?, ?, ?, ?)")
      .bind(1, at)
      .bind(2, equity)
      .bind(3, exposure.long_value)
      .bind(4, exposure.short_value)
      .step();
  Statement(db, "DELETE FROM samples WHERE at < ?").bind(1, now - kRetentionSeconds).step();
}

Json read_curve(const std::filesystem::path& database, double since) {
  Json curve = Json::array();
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) return curve;
  Database db(database, SQLITE_OPEN_READONLY);
  // An empty file (a database created but never written) has no table yet.
  Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'samples'");
  if (!table.step()) return curve;
  Statement query(db,
                  "SELECT at, equity, long_value, short_value FROM samples WHERE at IN "
                  "(SELECT MAX(at) FROM samples WHERE at >= ? GROUP BY at / 3600) ORDER BY at");
  query.bind(1, since);
  while (query.step()) {
    curve.push_back(Json{{"at", query.integer(0)}, {"equity", query.real(1)}, {"long", query.real(2)},
                         {"short", query.real(3)}});
  }
  return curve;
}

}  // namespace harbrook::monitor
