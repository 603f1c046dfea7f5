#include "backtest/history_cache.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/contract_id.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"

namespace harbrook::backtest {
namespace {

namespace fs = std::filesystem;

constexpr auto kCandleSpacing = std::chrono::milliseconds(105);   // 20 per 2 s
constexpr auto kFundingSpacing = std::chrono::milliseconds(210);  // 10 per 2 s

class Database {
 public:
  explicit Database(const fs::path& path, bool create) {
    if (create) fs::create_directories(path.parent_path());
    const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : "cannot open";
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error(path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    if (create) {
      exec("CREATE TABLE IF NOT EXISTS candles (inst_id TEXT NOT NULL, ts INTEGER NOT NULL, o REAL, h REAL, l REAL, "
           "c REAL, vol REAL, vol_ccy REAL, vol_quote REAL, PRIMARY KEY (inst_id, ts)) WITHOUT ROWID");
      exec("CREATE TABLE IF NOT EXISTS funding (inst_id TEXT NOT NULL, time INTEGER NOT NULL, rate REAL, "
           "PRIMARY KEY (inst_id, time)) WITHOUT ROWID");
      exec("CREATE TABLE IF NOT EXISTS instruments (inst_id TEXT PRIMARY KEY, record TEXT NOT NULL)");
      exec("CREATE TABLE IF NOT EXISTS fetches (inst_id TEXT NOT NULL, kind TEXT NOT NULL, period_from INTEGER, "
           "period_to INTEGER, cursor INTEGER, finished INTEGER, PRIMARY KEY (inst_id, kind, period_from, period_to))");
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "sqlite error";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, const char* sql) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    return false;
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::int64_t integer(int i) { return sqlite3_column_int64(stmt_, i); }
  double real(int i) { return sqlite3_column_double(stmt_, i); }
  std::string text(int i) {
    const auto* t = sqlite3_column_text(stmt_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  bool null(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

double number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) throw std::runtime_error("not a number");
  const std::string& t = value.get_ref<const std::string&>();
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) throw std::runtime_error("not a number: " + t);
  return v;
}

// Public GETs, paced.
class PublicClient {
 public:
  PublicClient() : base_(effective_base_url(kGlobalBaseUrl)), client_(base_) {
    client_.set_connection_timeout(10);
    client_.set_read_timeout(20);
    client_.set_keep_alive(true);
  }

  Json get(const std::string& path, const Json& params, std::chrono::milliseconds spacing) {
    const auto wait_until = last_ + spacing;
    const auto now = std::chrono::steady_clock::now();
    if (wait_until > now) std::this_thread::sleep_until(wait_until);
    last_ = std::chrono::steady_clock::now();
    ++requests;
    // A 429 waits a second and asks once more.
    for (int attempt = 0;; ++attempt) {
      auto answer = client_.Get(path + okx_query_string(params));
      if (!answer) throw std::runtime_error(path + ": 无法连接 " + base_);
      if (answer->status == 429 && attempt == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      Json body;
      try {
        body = Json::parse(answer->body);
      } catch (const std::exception&) {
        throw std::runtime_error(path + ": 返回内容不是 JSON (HTTP " + std::to_string(answer->status) + ")");
      }
      if (!body.is_object() || body.value("code", "") != "0" || !body.contains("data") || !body["data"].is_array()) {
        throw std::runtime_error(path + ": 交易所返回错误 " + (body.is_object() ? body.value("code", "?") : "?") + " " +
                                 (body.is_object() ? body.value("msg", "") : ""));
      }
      return body["data"];
    }
  }
  int requests = 0;

 private:
  std::string base_;
  httplib::Client client_;
  std::chrono::steady_clock::time_point last_{};
};

std::optional<std::int64_t> saved_cursor(Database& db, const std::string& inst_id, const char* kind, std::int64_t from,
                                         std::int64_t to, bool& finished) {
  Statement s(db, "SELECT cursor, finished FROM fetches WHERE inst_id=? AND kind=? AND period_from=? AND period_to=?");
  s.bind(1, inst_id).bind(2, std::string(kind)).bind(3, from).bind(4, to);
  if (!s.step()) return std::nullopt;
  finished = s.integer(1) != 0;
  return s.integer(0);
}

void save_cursor(Database& db, const std::string& inst_id, const char* kind, std::int64_t from, std::int64_t to,
                 std::int64_t cursor, bool finished) {
  Statement s(db, "INSERT OR REPLACE INTO fetches VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, inst_id).bind(2, std::string(kind)).bind(3, from).bind(4, to).bind(5, cursor).bind(6, std::int64_t(finished));
  s.step();
}

}  // namespace

fs::path history_cache_path(const fs::path& data_dir) { return data_dir / "history" / "okx-history.sqlite3"; }

void fetch_history(const fs::path& data_dir, const std::string& inst_id, std::int64_t from, std::int64_t to,
                   const std::function<void(const FetchProgress&)>& progress) {
  Database db(history_cache_path(data_dir), true);
  PublicClient client;
  FetchProgress state;
  state.total_ms = std::max<std::int64_t>(0, to - from);

  // The instrument record.
  const std::string inst_type = instrument_type(Json(inst_id));
  const Json rows = client.get("/api/v5/public/instruments", Json{{"instType", inst_type}, {"instId", inst_id}},
                               kFundingSpacing);
  Json record;
  for (const Json& row : rows) {
    if (row.is_object() && row.value("instId", "") == inst_id) record = row;
  }
  if (record.is_null()) throw std::runtime_error(inst_id + " 合约不存在");
  {
    Statement s(db, "INSERT OR REPLACE INTO instruments VALUES (?, ?)");
    s.bind(1, inst_id).bind(2, record.dump());
    s.step();
  }

  // Candles, newest page first: `after` = rows older than the cursor.
  bool finished = false;
  std::int64_t cursor = saved_cursor(db, inst_id, "candles", from, to, finished).value_or(to);
  Statement insert(db, "INSERT OR REPLACE INTO candles VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  while (!finished) {
    state.done_ms = to - cursor;
    if (progress) progress(state);
    const Json page = client.get("/api/v5/market/history-candles",
                                 Json{{"instId", inst_id}, {"bar", "1m"}, {"after", std::to_string(cursor)}, {"limit", "100"}},
                                 kCandleSpacing);
    std::int64_t oldest = cursor;
    db.exec("BEGIN");
    try {
      for (const Json& row : page) {
        if (!row.is_array() || row.size() < 5) throw std::runtime_error("history-candles: 行格式无效");
        const std::int64_t ts = static_cast<std::int64_t>(number_of(row[0]));
        oldest = std::min(oldest, ts);
        if (ts < from || ts >= to) continue;
        insert.bind(1, inst_id).bind(2, ts);
        for (int i = 1; i <= 7; ++i) insert.bind(2 + i, i < static_cast<int>(row.size()) ? number_of(row[i]) : 0.0);
        insert.step();
        insert.reset();
      }
      finished = page.empty() || oldest <= from;
      cursor = oldest;
      save_cursor(db, inst_id, "candles", from, to, cursor, finished);
      db.exec("COMMIT");
    } catch (...) {
      db.exec("ROLLBACK");
      throw;
    }
  }
  state.done_ms = state.total_ms;
  if (progress) progress(state);

  // Funding rates (swaps only).
  if (inst_type == "SWAP") {
    finished = false;
    cursor = saved_cursor(db, inst_id, "funding", from, to, finished).value_or(to);
    Statement put(db, "INSERT OR REPLACE INTO funding VALUES (?, ?, ?)");
    while (!finished) {
      const Json page = client.get("/api/v5/public/funding-rate-history",
                                   Json{{"instId", inst_id}, {"after", std::to_string(cursor)}, {"limit", "100"}},
                                   kFundingSpacing);
      std::int64_t oldest = cursor;
      db.exec("BEGIN");
      try {
        for (const Json& row : page) {
          const std::int64_t time = static_cast<std::int64_t>(number_of(row.at("fundingTime")));
          oldest = std::min(oldest, time);
          if (time < from || time >= to) continue;
          const std::string realized = row.value("realizedRate", "");
          const double rate = realized.empty() ? number_of(row.at("fundingRate")) : number_of(row["realizedRate"]);
          put.bind(1, inst_id).bind(2, time).bind(3, rate);
          put.step();
          put.reset();
        }
        finished = page.empty() || oldest <= from;
        cursor = oldest;
        save_cursor(db, inst_id, "funding", from, to, cursor, finished);
        db.exec("COMMIT");
      } catch (...) {
        db.exec("ROLLBACK");
        throw;
      }
    }
  }
  state.requests = client.requests;
  if (progress) progress(state);
}

CachedHistory read_history(const fs::path& data_dir, const std::string& inst_id, std::int64_t from, std::int64_t to) {
  CachedHistory out;
  const fs::path path = history_cache_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  Database db(path, false);
  {
    Statement s(db, "SELECT ts, o, h, l, c, vol, vol_ccy, vol_quote FROM candles WHERE inst_id=? AND ts>=? AND ts<? ORDER BY ts");
    s.bind(1, inst_id).bind(2, from).bind(3, to);
    while (s.step()) {
      out.candles.push_back(Candle{s.integer(0), s.real(1), s.real(2), s.real(3), s.real(4), s.real(5), s.real(6), s.real(7)});
    }
  }
  {
    Statement s(db, "SELECT time, rate FROM funding WHERE inst_id=? AND time>=? AND time<? ORDER BY time");
    s.bind(1, inst_id).bind(2, from).bind(3, to);
    while (s.step()) out.funding.push_back(FundingRate{s.integer(0), s.real(1)});
  }
  {
    Statement s(db, "SELECT record FROM instruments WHERE inst_id=?");
    s.bind(1, inst_id);
    if (s.step()) out.instrument = parse_json(s.text(0));
  }
  return out;
}

}  // namespace harbrook::backtest
