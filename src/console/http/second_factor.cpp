#include "console/http/second_factor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <qrencode.h>

#include <cmath>
#include <memory>

#include "console/store/sqlite_db.h"
#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/random.h"
#include "exchange/credential_store.h"

namespace harbrook::console {
namespace {

constexpr const char* kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Recovery codes avoid letters and digits that read alike (0/o, 1/l/i).
constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr size_t kRecoveryHalf = 5;
constexpr size_t kSecretBytes = 20;
constexpr int kQuietZone = 4;

constexpr const char* kWrongEnrolmentCodeMessage = "动态验证码错误，请输入验证器当前显示的 6 位数字";

// Codes as typed: blanks and dashes dropped, letters in lower case.
std::string normalised(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool is_totp_code(const std::string& code) {
  if (code.size() != static_cast<size_t>(kTotpDigits)) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct FactorRow {
  std::string secret;  // the key bytes
  Json recovery;       // digests of the unused codes
  int64_t last_step = 0;
  bool enabled = false;
};

std::optional<FactorRow> read_row(Connection& db, const std::filesystem::path& data_dir, const std::string& user) {
  Statement select(db, "SELECT secret, recovery, last_step, enabled FROM second_factors WHERE user = ?");
  select.bind(1, user);
  if (!select.step()) return std::nullopt;
  FactorRow row;
  std::optional<std::string> key = base32_decode(open_secret(data_dir, parse_json(select.text(0))));
  if (!key) throw ConflictError("两步验证密钥无法读取");
  row.secret = std::move(*key);
  row.recovery = parse_json(select.text(1));
  row.last_step = select.integer(2);
  row.enabled = select.integer(3) != 0;
  return row;
}

// The step in which `code` is valid, among the current one and one either side
// that are later than `after`; nullopt when none.
std::optional<int64_t> matching_step(const std::string& key, const std::string& code, double now, int64_t after) {
  const int64_t current = static_cast<int64_t>(totp_step(now));
  std::optional<int64_t> found;
  for (int64_t step = current - 1; step <= current + 1; ++step) {
    // Every candidate is computed and compared, so timing tells nothing.
    const bool same = constant_time_equal(hotp(key, static_cast<uint64_t>(step)), code);
    if (same && step > after && !found) found = step;
  }
  return found;
}

}  // namespace

std::string base32_encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == '-') continue;
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a';
    if (c >= '2' && c <= '7') value = c - '2' + 26;
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

std::string hotp(std::string_view key, uint64_t counter, int digits) {
  unsigned char message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &length);
  // Dynamic truncation (RFC 4226, 5.3).
  const int offset = mac[length - 1] & 0x0F;
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

uint64_t totp_step(double unix_time) { return static_cast<uint64_t>(std::floor(unix_time / kTotpStepSeconds)); }

std::string totp_uri(const std::string& user, const std::string& secret_base32) {
  const std::string label = percent_encode(std::string(kTotpIssuer) + ":" + user);
  return "otpauth://totp/" + label + "?secret=" + secret_base32 + "&issuer=" + kTotpIssuer +
         "&algorithm=SHA1&digits=" + std::to_string(kTotpDigits) + "&period=" + std::to_string(kTotpStepSeconds);
}

std::string qr_svg(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw std::runtime_error("cannot encode the QR code");
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if (code->data[y * width + x] & 1) {
        path += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h1v1h-1z";
      }
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
         std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"" + std::to_string(size) +
         "\" height=\"" + std::to_string(size) + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

SecondFactorState second_factor_state(Connection& db, const std::string& user) {
  SecondFactorState state;
  Statement select(db, "SELECT enabled, recovery FROM second_factors WHERE user = ?");
  select.bind(1, user);
  if (!select.step()) return state;
  state.enabled = select.integer(0) != 0;
  state.pending = !state.enabled;
  if (state.enabled) state.recovery_left = static_cast<int>(parse_json(select.text(1)).size());
  return state;
}

std::string begin_enrolment(Connection& db, const std::filesystem::path& data_dir, const std::string& user,
                            double now) {
  if (second_factor_state(db, user).enabled) throw ConflictError("两步验证已启用");
  const std::string secret = base32_encode(random_bytes(kSecretBytes));
  Statement(db,
            "INSERT OR REPLACE INTO second_factors (user, secret, recovery, last_step, enabled, created_at) "
            "VALUES (?, ?, '[]', 0, 0, ?)")
      .bind(1, user)
      .bind(2, inline_json(seal_secret(data_dir, secret)))
      .bind(3, now)
      .run();
  return secret;
}

std::vector<std::string> confirm_enrolment(Connection& db, const std::filesystem::path& data_dir,
                                           const std::string& user, const std::string& code, double now) {
  std::optional<FactorRow> row = read_row(db, data_dir, user);
  if (!row || row->enabled) throw ConflictError("没有待确认的两步验证，请重新开始启用");
  const std::string typed = normalised(code);
  std::optional<int64_t> step = is_totp_code(typed) ? matching_step(row->secret, typed, now, 0) : std::nullopt;
  if (!step) throw ValidationError(kWrongEnrolmentCodeMessage);

  std::vector<std::string> codes;
  Json digests = Json::array();
  for (int i = 0; i < kRecoveryCodes; ++i) {
    const std::string raw = random_text(2 * kRecoveryHalf, kRecoveryAlphabet);
    codes.push_back(raw.substr(0, kRecoveryHalf) + "-" + raw.substr(kRecoveryHalf));
    digests.push_back(sha256_hex(raw));
  }
  Statement(db, "UPDATE second_factors SET recovery = ?, last_step = ?, enabled = 1, created_at = ? WHERE user = ?")
      .bind(1, inline_json(digests))
      .bind(2, *step)
      .bind(3, now)
      .bind(4, user)
      .run();
  return codes;
}

bool accept_second_factor(Connection& db, const std::filesystem::path& data_dir, const std::string& user,
                          const std::string& code, double now) {
  std::optional<FactorRow> row = read_row(db, data_dir, user);
  if (!row || !row->enabled) return false;
  const std::string typed = normalised(code);
  if (is_totp_code(typed)) {
    std::optional<int64_t> step = matching_step(row->secret, typed, now, row->last_step);
    if (!step) return false;
    Statement(db, "UPDATE second_factors SET last_step = ? WHERE user = ?").bind(1, *step).bind(2, user).run();
    return true;
  }
  if (typed.size() != 2 * kRecoveryHalf) return false;
  const std::string digest = sha256_hex(typed);
  Json left = Json::array();
  bool spent = false;
  for (const auto& kept : row->recovery) {
    const bool same = kept.is_string() && constant_time_equal(kept.get<std::string>(), digest);
    if (same && !spent) {
      spent = true;
    } else {
      left.push_back(kept);
    }
  }
  if (!spent) return false;
  Statement(db, "UPDATE second_factors SET recovery = ? WHERE user = ?").bind(1, inline_json(left)).bind(2, user).run();
  return true;
}

int remove_second_factor(Connection& db, const std::string& user) {
  int removed = 0;
  {
    Statement count(db, user.empty() ? "SELECT COUNT(*) FROM second_factors"
                                     : "SELECT COUNT(*) FROM second_factors WHERE user = ?");
    if (!user.empty()) count.bind(1, user);
    count.step();
    removed = static_cast<int>(count.integer(0));
  }
  if (user.empty()) {
    Statement(db, "DELETE FROM second_factors").run();
  } else {
    Statement(db, "DELETE FROM second_factors WHERE user = ?").bind(1, user).run();
  }
  return removed;
}

std::vector<std::string> reset_second_factors(const std::filesystem::path& database, double now) {
  Connection db(database);
  Transaction group(db, Transaction::kImmediate);
  std::vector<std::string> names;
  {
    // A store no console has opened yet has neither table, and nothing to remove.
    Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'second_factors'");
    if (!table.step()) return names;
  }
  {
    Statement select(db, "SELECT user FROM second_factors ORDER BY user");
    while (select.step()) names.push_back(select.text(0));
  }
  remove_second_factor(db, "");
  Json detail = Json::object();
  detail["users"] = names;
  Statement(db,
            "INSERT INTO audit (at, user, action, symbol, detail, account_id) "
            "VALUES (?, 'reset-2fa', ?, '', ?, 'default')")
      .bind(1, now)
      .bind(2, "重置两步验证")
      .bind(3, inline_json(detail))
      .run();
  group.commit();
  return names;
}

}  // namespace harbrook::console
