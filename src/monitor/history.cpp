#include "monitor/history.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/decimal.h"
#include "monitor/reading.h"
#include "monitor/sections.h"

namespace harbrook::monitor {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// Runs `call` with SQLite's failures named as the history database's.
template <typename Call>
decltype(auto) guarded(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const SQLite::Exception& error) {
    throw std::runtime_error(std::string("history database: ") + error.what());
  }
}

SQLite::Database open(const std::filesystem::path& path, int flags) {
  return SQLite::Database(path.c_str(), flags, kBusyTimeoutMs);
}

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
  guarded([&] {
    SQLite::Database db = open(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE IF NOT EXISTS samples(at INTEGER PRIMARY KEY,equity REAL,long_value REAL,short_value REAL)");
    const int64_t at = static_cast<int64_t>(std::floor(now / kSampleBucketSeconds)) * kSampleBucketSeconds;
    SQLite::Statement insert(db,
                             "INSERT OR IGNORE INTO samples(at, equity, long_value, short_value) VALUES (?, ?, ?, ?)");
    insert.bind(1, at);
    insert.bind(2, equity);
    insert.bind(3, exposure.long_value);
    insert.bind(4, exposure.short_value);
    insert.exec();
    SQLite::Statement prune(db, "DELETE FROM samples WHERE at < ?");
    prune.bind(1, now - kRetentionSeconds);
    prune.exec();
  });
}

Json read_curve(const std::filesystem::path& database, double since) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) return Json::array();
  return guarded([&] {
    Json curve = Json::array();
    SQLite::Database db = open(database, SQLite::OPEN_READONLY);
    // An empty file (a database created but never written) has no table yet.
    if (!db.tableExists("samples")) return curve;
    SQLite::Statement query(db,
                            "SELECT at, equity, long_value, short_value FROM samples WHERE at IN "
                            "(SELECT MAX(at) FROM samples WHERE at >= ? GROUP BY at / 3600) ORDER BY at");
    query.bind(1, since);
    const auto real = [&](int column) {
      return query.isColumnNull(column) ? Json(nullptr) : Json(query.getColumn(column).getDouble());
    };
    while (query.executeStep()) {
      curve.push_back(Json{{"at", query.getColumn(0).getInt64()}, {"equity", real(1)}, {"long", real(2)},
                           {"short", real(3)}});
    }
    return curve;
  });
}

}  // namespace harbrook::monitor
