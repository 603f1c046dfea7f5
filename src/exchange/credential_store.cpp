#include "exchange/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/random.h"
#include "core/roots.h"
#include "exchange/data_protection.h"
#include "exchange/fernet.h"
#include "exchange/regions.h"

namespace harbrook {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyMissingMessage = "缺少本机凭据加密密钥，请恢复 credentials.key";
constexpr const char* kKeyExposedMessage = "本机凭据密钥必须由服务用户持有，且仅允许该用户读写（0600）";
constexpr const char* kKeyMismatchMessage = "本机凭据加密密钥与数据不匹配";
constexpr const char* kDpapiElsewhereMessage = "Windows 凭据须先在原机器解密，再迁移到本机加密存储";
constexpr const char* kUnknownEncodingMessage = "无法识别本机凭据存储格式";
constexpr const char* kUnreadableMessage = "本机凭据文件无法读取，请重新配置 API";
constexpr const char* kStoredRegionMessage = "API 地区配置无效";
constexpr const char* kRegionMessage = "API 地区无效，仅支持全球、欧洲、美国 / 澳大利亚站";
constexpr const char* kStaleMessage = "API 配置已被其他页面修改，请重新读取后再保存";
constexpr const char* kFieldTextMessage = "API 字段应为不含换行或控制字符的文本，最多 512 个字符";
constexpr const char* kFieldSpaceMessage = "API 字段开头或末尾不能包含空格";
constexpr const char* kFirstSaveMessage = "首次设置必须填写 API Key、Secret Key 和 Passphrase";
constexpr const char* kNothingMessage = "请至少填写一个需要更新的 API 字段";
constexpr const char* kBullets = "\u2022\u2022\u2022\u2022";
constexpr const char* kInitialRevision = "initial";
constexpr size_t kMaxFieldChars = 512;

#ifdef _WIN32
constexpr bool kUseDataProtection = true;
#else
constexpr bool kUseDataProtection = false;
#endif

struct FieldNames {
  const char* field;
  const char* live_env;
  const char* demo_env;
};
constexpr FieldNames kFields[] = {
    {"api_key", "OKX_API_KEY", "OKX_DEMO_API_KEY"},
    {"secret_key", "OKX_SECRET_KEY", "OKX_DEMO_SECRET_KEY"},
    {"passphrase", "OKX_PASSPHRASE", "OKX_DEMO_PASSPHRASE"},
};

std::string& field_of(Credentials& values, size_t index) {
  return index == 0 ? values.api_key : index == 1 ? values.secret_key : values.passphrase;
}

fs::path runtime_dir(const fs::path& root) { return root / "runtime"; }
fs::path store_path(const fs::path& root) { return runtime_dir(root) / "credentials.json"; }
fs::path key_path(const fs::path& root) { return runtime_dir(root) / "credentials.key"; }
fs::path lock_path(const fs::path& root) { return runtime_dir(root) / "credentials.lock"; }

// Plaintext credentials are overwritten before their memory is released.
void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

struct Wipe {
  std::string& text;
  ~Wipe() { wipe(text); }
};

// ---- UTF-8 text rules -------------------------------------------------------

size_t code_points(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

char32_t decode_at(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 1; i <= extra && pos + i < text.size(); ++i) value = (value << 6) | (byte(pos + i) & 0x3F);
  return value;
}

size_t last_code_point_start(std::string_view text) {
  size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// White space as Unicode defines it, for characters at or above U+0020 (the
// control characters are refused before this is asked).
bool is_space(char32_t c) {
  return c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string last_code_points(std::string_view text, size_t count) {
  size_t pos = text.size();
  while (count > 0 && pos > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --count;
  }
  return std::string(text.substr(pos));
}

// ---- stored document --------------------------------------------------------

Json read_store(const fs::path& root) {
  Json store;
  try {
    store = read_json(store_path(root), Json::object());
  } catch (const std::exception&) {
    throw ConflictError(kUnreadableMessage);
  }
  if (!store.is_object()) throw ConflictError(kUnreadableMessage);
  return store;
}

// The mode's record, or nullptr when the mode has none (absent, null or {}).
const Json* record_of(const Json& store, std::string_view mode) {
  auto it = store.find(std::string(mode));
  if (it == store.end() || it->is_null() || (it->is_object() && it->empty())) return nullptr;
  return &*it;
}

std::string text_member(const Json* record, const char* key, const char* fallback) {
  if (record == nullptr || !record->is_object()) return fallback;
  auto it = record->find(key);
  return it != record->end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool known_region(std::string_view region) { return region == "global" || region == "eea" || region == "us"; }

// ---- key file ---------------------------------------------------------------

void create_key_file(const fs::path& root) {
  fs::create_directories(runtime_dir(root));
  int fd = ::open(key_path(root).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;  // another process has just created it
    throw std::system_error(errno, std::generic_category(), "credentials.key");
  }
  std::string key = FernetKey::generate_text();
  Wipe wipe_key{key};
  size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(key_path(root).c_str());
      throw std::system_error(error, std::generic_category(), "credentials.key");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "credentials.key");
  }
  ::close(fd);
}

FernetKey load_key(const fs::path& root, bool may_create) {
  if (may_create && !fs::exists(key_path(root))) create_key_file(root);
  int fd = ::open(key_path(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw ConflictError(kKeyMissingMessage);
    if (errno == EACCES || errno == EPERM) throw ConflictError(kKeyExposedMessage);
    throw std::system_error(errno, std::generic_category(), "credentials.key");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "credentials.key");
  }
  if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    throw ConflictError(kKeyExposedMessage);
  }
  std::string content;
  Wipe wipe_content{content};
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "credentials.key");
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  ::close(fd);
  // A key that does not parse cannot have produced the stored data.
  std::optional<FernetKey> key = FernetKey::parse(trim(content));
  if (!key) throw ConflictError(kKeyMismatchMessage);
  return *key;
}

// ---- plaintext --------------------------------------------------------------

Credentials parse_plaintext(const std::string& plaintext) {
  Json values;
  try {
    values = parse_json(plaintext);
  } catch (const std::exception&) {
    throw ConflictError(kUnreadableMessage);  // the parser's message could quote a value
  }
  if (!values.is_object()) throw ConflictError(kUnreadableMessage);
  Credentials out;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    auto it = values.find(kFields[i].field);
    if (it == values.end()) continue;
    if (!it->is_string()) throw ConflictError(kUnreadableMessage);
    field_of(out, i) = it->get<std::string>();
    wipe(it->get_ref<std::string&>());
  }
  return out;
}

std::string plaintext_of(const Credentials& values) {
  Json object = Json::object();
  object["api_key"] = values.api_key;
  object["secret_key"] = values.secret_key;
  object["passphrase"] = values.passphrase;
  std::string text = inline_json(object);
  for (auto& item : object.items()) wipe(item.value().get_ref<std::string&>());
  return text;
}

Credentials decrypt_record(const fs::path& root, const Json& record) {
  if (!record.is_object()) throw ConflictError(kUnreadableMessage);
  std::string encoding = text_member(&record, "encoding", "");
  if (encoding != "fernet" && encoding != "dpapi") throw ConflictError(kUnknownEncodingMessage);
  auto data = record.find("data");
  if (data == record.end() || !data->is_string()) throw ConflictError(kUnreadableMessage);
  std::string plaintext;
  Wipe wipe_plaintext{plaintext};
  if (encoding == "dpapi") {
    if (!kUseDataProtection) throw ConflictError(kDpapiElsewhereMessage);
    std::optional<std::string> blob = base64_decode(data->get<std::string>());
    if (!blob) throw ConflictError(kUnreadableMessage);
    plaintext = data_protection::unprotect(*blob);
  } else {
    std::optional<std::string> opened = load_key(root, false).decrypt(data->get<std::string>());
    if (!opened) throw ConflictError(kKeyMismatchMessage);
    plaintext = std::move(*opened);
  }
  return parse_plaintext(plaintext);
}

// ---- legacy environment -----------------------------------------------------

bool managed_root(const fs::path& root) {
  fs::path resolved = resolved_path(root);
  if (resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved.parent_path().filename() == "accounts" || fs::exists(resolved / ".account.json");
}

// KEY=VALUE lines of a .env file, read literally (no variable expansion):
// blank lines and `#` comments skipped, an optional `export ` prefix, values
// optionally quoted; an unquoted value ends at ` #`.
std::vector<std::pair<std::string, std::string>> read_env_file(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text.rfind("export ", 0) == 0) text = trim(text.substr(7));
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
      size_t close = value.find(value[0], 1);
      if (close != std::string::npos) value = value.substr(1, close - 1);
    } else {
      size_t comment = value.find(" #");
      if (comment != std::string::npos) value = trim(value.substr(0, comment));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

Credentials legacy_credentials(const fs::path& root, std::string_view mode) {
  auto lines = read_env_file(root / ".env");
  Credentials out;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const char* name = mode == "demo" ? kFields[i].demo_env : kFields[i].live_env;
    std::string value;
    for (const auto& [key, text] : lines) {
      if (key == name) value = text;  // the last assignment wins, as in a shell
    }
    if (value.empty()) {
      const char* env = std::getenv(name);
      if (env != nullptr) value = env;
    }
    field_of(out, i) = std::move(value);
  }
  for (auto& [key, text] : lines) OPENSSL_cleanse(text.data(), text.size());
  return out;
}

// ---- request checks ---------------------------------------------------------

// The request's value for a field: empty when absent; refused unless it is
// text of at most 512 characters without control characters and without
// white space at either end.
std::string requested_field(const Json& request, const char* field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  if (!it->is_string()) throw ValidationError(kFieldTextMessage);
  const std::string& value = it->get_ref<const std::string&>();
  if (code_points(value) > kMaxFieldChars) throw ValidationError(kFieldTextMessage);
  for (unsigned char c : value) {
    if (c < 0x20) throw ValidationError(kFieldTextMessage);
  }
  if (!value.empty() && (is_space(decode_at(value, 0)) || is_space(decode_at(value, last_code_point_start(value))))) {
    throw ValidationError(kFieldSpaceMessage);
  }
  return value;
}

}  // namespace

void check_mode(std::string_view mode) {
  if (mode != "live" && mode != "demo") throw ValidationError(kModeInvalidMessage);
}

std::string mask_api_key(std::string_view api_key) {
  if (api_key.empty()) return {};
  if (code_points(api_key) > 8) return kBullets + last_code_points(api_key, 4);
  return kBullets;
}

Credentials get_credentials(const fs::path& root, std::string_view mode) {
  check_mode(mode);
  Json store = read_store(root);
  if (const Json* record = record_of(store, mode)) return decrypt_record(root, *record);
  if (managed_root(root)) return {};
  return legacy_credentials(root, mode);
}

std::string credential_region(const fs::path& root, std::string_view mode) {
  check_mode(mode);
  Json store = read_store(root);
  const Json* record = record_of(store, mode);
  if (record == nullptr) return "global";
  if (!record->is_object()) throw ConflictError(kUnreadableMessage);
  auto it = record->find("region");
  if (it == record->end()) return "global";
  if (!it->is_string() || !known_region(it->get<std::string>())) throw ConflictError(kStoredRegionMessage);
  return it->get<std::string>();
}

std::string api_domain(const fs::path& root, std::string_view mode) {
  std::optional<std::string> url = region_base_url(credential_region(root, mode), mode);
  if (!url) throw ConflictError(kStoredRegionMessage);
  return *url;
}

Json credential_status(const fs::path& root) {
  Json store = read_store(root);
  Json status = Json::object();
  for (const char* mode : {"live", "demo"}) {
    const Json* record = record_of(store, mode);
    Credentials values = get_credentials(root, mode);
    std::string storage = record == nullptr                                          ? "本机环境配置"
                          : text_member(record, "encoding", "") == "dpapi" ? "Windows 加密存储"
                                                                                     : "Linux 加密存储";
    Json row = Json::object();
    row["configured"] = values.complete();
    row["region"] = text_member(record, "region", "global");
    row["api_key_masked"] = mask_api_key(values.api_key);
    row["fields"] = Json::object();
    row["fields"]["api_key"] = !values.api_key.empty();
    row["fields"]["secret_key"] = !values.secret_key.empty();
    row["fields"]["passphrase"] = !values.passphrase.empty();
    row["revision"] = text_member(record, "revision", kInitialRevision);
    row["storage"] = storage;
    status[mode] = std::move(row);
    for (size_t i = 0; i < std::size(kFields); ++i) wipe(field_of(values, i));
  }
  return status;
}

std::vector<std::string> save_credentials(const fs::path& root, std::string_view mode, const Json& request) {
  check_mode(mode);
  LockScope lock(lock_path(root));

  Json store = read_store(root);
  const Json* record = record_of(store, mode);
  const std::string stored_revision = text_member(record, "revision", kInitialRevision);
  static const Json kNoFields = Json::object();
  const Json& body = request.is_object() ? request : kNoFields;
  auto revision = body.find("revision");
  if (revision == body.end() || !revision->is_string() || revision->get<std::string>() != stored_revision) {
    throw ConflictError(kStaleMessage);
  }

  Credentials values = get_credentials(root, mode);
  std::vector<std::string> taken;

  const std::string stored_region = text_member(record, "region", "global");
  std::string region = stored_region;
  if (auto it = body.find("region"); it != body.end()) {
    region = it->is_string() ? it->get<std::string>() : std::string();
  }
  if (!known_region(region)) throw ValidationError(kRegionMessage);
  if (region != stored_region) taken.emplace_back("region");

  for (size_t i = 0; i < std::size(kFields); ++i) {
    std::string value = requested_field(body, kFields[i].field);
    if (value.empty()) continue;
    wipe(field_of(values, i));
    field_of(values, i) = std::move(value);
    taken.emplace_back(kFields[i].field);
  }
  if (!values.complete()) throw ValidationError(kFirstSaveMessage);
  if (taken.empty()) throw ValidationError(kNothingMessage);

  std::string plaintext = plaintext_of(values);
  Wipe wipe_plaintext{plaintext};
  for (size_t i = 0; i < std::size(kFields); ++i) wipe(field_of(values, i));
  Json next = Json::object();
  if (kUseDataProtection) {
    next["encoding"] = "dpapi";
    next["data"] = base64_encode(data_protection::protect(plaintext));
  } else {
    next["encoding"] = "fernet";
    next["data"] = load_key(root, true).encrypt(plaintext);
  }
  next["region"] = region;
  next["revision"] = random_hex(32);
  store[std::string(mode)] = std::move(next);
  atomic_json(store_path(root), store);
  return taken;
}

Json seal_secret(const fs::path& root, std::string_view plaintext) {
  Json sealed = Json::object();
  if (kUseDataProtection) {
    sealed["encoding"] = "dpapi";
    sealed["data"] = base64_encode(data_protection::protect(plaintext));
  } else {
    sealed["encoding"] = "fernet";
    sealed["data"] = load_key(root, true).encrypt(plaintext);
  }
  return sealed;
}

std::string open_secret(const fs::path& root, const Json& sealed) {
  if (!sealed.is_object()) throw ConflictError(kUnreadableMessage);
  const std::string encoding = text_member(&sealed, "encoding", "");
  auto data = sealed.find("data");
  if (data == sealed.end() || !data->is_string()) throw ConflictError(kUnreadableMessage);
  if (encoding == "dpapi") {
    if (!kUseDataProtection) throw ConflictError(kDpapiElsewhereMessage);
    std::optional<std::string> blob = base64_decode(data->get<std::string>());
    if (!blob) throw ConflictError(kUnreadableMessage);
    return data_protection::unprotect(*blob);
  }
  if (encoding != "fernet") throw ConflictError(kUnknownEncodingMessage);
  std::optional<std::string> opened = load_key(root, false).decrypt(data->get<std::string>());
  if (!opened) throw ConflictError(kKeyMismatchMessage);
  return std::move(*opened);
}

}  // namespace harbrook
