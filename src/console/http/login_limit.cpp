#include "console/http/login_limit.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <utility>

#include "console/store/sqlite_db.h"
#include "core/encoding.h"
#include "core/random.h"

namespace harbrook::console {
namespace {

// Longer names are cut for the key: no such user exists, and the table stays small.
constexpr size_t kKeyNameBytes = 256;
constexpr const char* kDeviceKeySetting = "device_cookie_key";
constexpr size_t kNonceBytes = 24;

// The signing key, drawn once per control store; both consoles share it.
std::string signing_key(Connection& db) {
  Statement(db, "INSERT OR IGNORE INTO app_settings (key, value) VALUES (?, ?)")
      .bind(1, kDeviceKeySetting)
      .bind(2, random_hex(64))
      .run();
  Statement key(db, "SELECT value FROM app_settings WHERE key = ?");
  key.bind(1, kDeviceKeySetting);
  return key.step() ? key.text(0) : std::string();
}

std::string signature(const std::string& key, const std::string& name, const std::string& nonce) {
  const std::string message = "device:" + nonce + ":" + name;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return base64url_encode(std::string(reinterpret_cast<char*>(mac), length), false);
}

}  // namespace

std::string name_key(const std::string& name) { return "name:" + name.substr(0, kKeyNameBytes); }

std::string device_key(Connection& db, const std::string& cookie, const std::string& name) {
  const auto dot = cookie.find('.');
  if (cookie.empty() || dot == std::string::npos) return {};
  const std::string nonce = cookie.substr(0, dot);
  const std::string key = signing_key(db);
  if (key.empty() || !constant_time_equal(cookie.substr(dot + 1), signature(key, name, nonce))) return {};
  return "device:" + nonce;
}

std::string new_device_cookie(Connection& db, const std::string& name) {
  const std::string nonce = random_token(kNonceBytes);
  return nonce + "." + signature(signing_key(db), name, nonce);
}

std::string device_cookie_header(const std::string& value, bool secure) {
  std::string cookie = std::string(kDeviceCookieName) + "=" + value +
                       "; Max-Age=" + std::to_string(static_cast<long long>(kDeviceCookieSeconds)) +
                       "; Path=/api/login; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  return cookie;
}

bool attempts_exhausted(Connection& db, const std::string& key, double now) {
  Statement attempt(db, "SELECT count, since FROM attempts WHERE ip = ?");
  attempt.bind(1, key);
  return attempt.step() && now - attempt.real(1) < kAttemptWindowSeconds && attempt.integer(0) >= kMaxFailedAttempts;
}

void record_failed_attempt(Connection& db, const std::string& key, double now) {
  int64_t count = 0;
  double since = now;
  {
    Statement attempt(db, "SELECT count, since FROM attempts WHERE ip = ?");
    attempt.bind(1, key);
    if (attempt.step() && now - attempt.real(1) < kAttemptWindowSeconds) {
      count = attempt.integer(0);
      since = attempt.real(1);
    }
  }
  const int64_t next = count + 1;
  Statement(db, "INSERT OR REPLACE INTO attempts (ip, count, since) VALUES (?, ?, ?)")
      .bind(1, key)
      .bind(2, next)
      .bind(3, next > 1 ? since : now)
      .run();
  // Every name and device offered gets a row: expired ones go.
  Statement(db, "DELETE FROM attempts WHERE since <= ?").bind(1, now - kAttemptWindowSeconds).run();
}

void clear_attempts(Connection& db, const std::string& key) {
  Statement(db, "DELETE FROM attempts WHERE ip = ?").bind(1, key).run();
}

void refund_attempt(Connection& db, const std::string& key) {
  Statement(db, "UPDATE attempts SET count = count - 1 WHERE ip = ? AND count > 0").bind(1, key).run();
  Statement(db, "DELETE FROM attempts WHERE ip = ? AND count <= 0").bind(1, key).run();
}

void audit_failed_login(Connection& db, const std::string& action, const Json& detail, double now) {
  const std::string name = detail.value("username", std::string());
  std::optional<std::pair<int64_t, Json>> open_row;
  {
    Statement latest(db,
                     "SELECT id, detail FROM audit WHERE action = ? AND at > ? AND json_valid(detail) AND "
                     "json_extract(detail, '$.username') = ? ORDER BY id DESC LIMIT 1");
    latest.bind(1, action).bind(2, now - kAttemptWindowSeconds).bind(3, name);
    if (latest.step()) open_row.emplace(latest.integer(0), parse_json(latest.text(1)));
  }
  if (open_row) {
    Json& kept = open_row->second;
    kept["count"] = kept.value("count", 1) + 1;
    Statement(db, "UPDATE audit SET detail = ? WHERE id = ?").bind(1, inline_json(kept)).bind(2, open_row->first).run();
    return;
  }
  Json first = detail;
  first["count"] = 1;
  Statement(db, "INSERT INTO audit (at, user, action, symbol, detail, account_id) VALUES (?, '', ?, '', ?, 'default')")
      .bind(1, now)
      .bind(2, action)
      .bind(3, inline_json(first))
      .run();
}

}  // namespace harbrook::console
