#include "exchange/account_identity.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/roots.h"

namespace harbrook {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoUidMessage = "交易所未返回账户身份，无法确认账户隔离";
constexpr const char* kUnregisteredDefaultMessage = "主账户旧版引擎尚未登记账户身份，请先完成迁移检查";
constexpr const char* kSameAccountMessage =
    "同一 OKX 账户已有运行中的引擎；不同 API Key 也不能重复启动，请使用独立子账户";
constexpr const char* kRegistryUnreadableMessage = "账户身份登记文件无法读取，无法确认账户隔离";
constexpr const char* kDefaultAccount = "default";

bool is_account_hex_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Root of a registered account; nullopt for an id that cannot name one (the
// registry is a file on disk and never chooses a path by itself).
std::optional<fs::path> account_root_of(const fs::path& data_dir, const std::string& id) {
  if (id == kDefaultAccount) return data_dir;
  if (is_account_hex_id(id)) return data_dir / "accounts" / id;
  return std::nullopt;
}

Json read_registry(const fs::path& path) {
  Json registry;
  try {
    registry = read_json(path, Json::object());
  } catch (const std::exception&) {
    throw ConflictError(kRegistryUnreadableMessage);
  }
  if (!registry.is_object()) throw ConflictError(kRegistryUnreadableMessage);
  return registry;
}

}  // namespace

std::string identity_fingerprint(std::string_view mode, std::string_view uid) {
  std::string text(mode);
  text += ':';
  text += uid;
  return sha256_hex(text);
}

fs::path installation_data_dir() {
  const char* env = std::getenv("HARBROOK_APP_DATA_DIR");
  if (env != nullptr && *env != '\0') return resolved_path(env);
  fs::path root = account_root();
  if (root.parent_path().filename() == "accounts") return root.parent_path().parent_path();
  return root;
}

void bind_identity(const fs::path& data_dir, const std::string& account_id, std::string_view mode,
                   const Json& uid) {
  if (!uid.is_string() || uid.get_ref<const std::string&>().empty()) throw ConflictError(kNoUidMessage);
  const std::string fingerprint = identity_fingerprint(mode, uid.get_ref<const std::string&>());

  const fs::path runtime = data_dir / "runtime";
  LockScope lock(runtime / "account-identities.lock");
  const fs::path path = runtime / "account-identities.json";
  Json registry = read_registry(path);

  // A default worker that runs without an entry started before binding
  // existed; its exchange account is unknown, so nobody else may start.
  if (account_id != kDefaultAccount && !registry.contains(kDefaultAccount) && worker_running(data_dir)) {
    throw ConflictError(kUnregisteredDefaultMessage);
  }

  for (const auto& [id, other] : registry.items()) {
    if (id == account_id || other != fingerprint) continue;
    std::optional<fs::path> root = account_root_of(data_dir, id);
    // A deleted account's directory has no worker; do not recreate it by asking.
    if (!root || !fs::is_directory(*root)) continue;
    if (worker_running(*root)) throw ConflictError(kSameAccountMessage);
  }

  registry[account_id] = fingerprint;
  atomic_json(path, registry);
}

void bind_identity(const std::string& account_id, std::string_view mode, const Json& uid) {
  bind_identity(installation_data_dir(), account_id, mode, uid);
}

}  // namespace harbrook
