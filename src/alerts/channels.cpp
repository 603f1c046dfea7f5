#include "alerts/channels.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/random.h"
#include "exchange/credential_store.h"

namespace harbrook::alerts {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKindMessage = "告警通道类型无效";
constexpr const char* kNameMessage = "告警通道名称应为 1 至 40 个字符";
constexpr const char* kUrlMessage = "告警地址必须是 http:// 或 https:// 开头的有效网址，不含账号信息";
constexpr const char* kDingTalkMessage = "钉钉机器人地址应为 https://oapi.dingtalk.com/robot/send?access_token=…";
constexpr const char* kFeishuMessage =
    "飞书机器人地址应为 https://open.feishu.cn/open-apis/bot/v2/hook/… 或 https://open.larksuite.com/open-apis/bot/v2/hook/…";
constexpr const char* kWeComMessage = "企业微信机器人地址应为 https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=…";
constexpr const char* kTokenMessage = "Telegram Bot Token 格式无效";
constexpr const char* kChatMessage = "Telegram chat_id 应为数字或 @频道名";
constexpr const char* kSecretMessage = "签名密钥应为不含空格或控制字符的文本，最多 256 个字符";
constexpr const char* kEventsMessage = "告警事件类型无效";
constexpr const char* kEnabledMessage = "启用选项无效";
constexpr const char* kMissingMessage = "告警通道不存在，请刷新页面";
constexpr const char* kStaleMessage = "告警通道已被其他页面修改，请重新读取后再保存";
constexpr const char* kUnreadableMessage = "告警通道配置文件无法读取";
constexpr const char* kTooManyMessage = "告警通道最多 20 个";
constexpr const char* kConsoleUrlMessage = "控制台链接必须是 http:// 或 https:// 开头的有效网址";
constexpr const char* kBullets = "\u2022\u2022\u2022\u2022";
constexpr size_t kMaxChannels = 20;
constexpr size_t kMaxUrl = 2048;

struct KindName {
  ChannelKind kind;
  const char* token;
};
constexpr KindName kChannelKinds[] = {
    {ChannelKind::kWebhook, "webhook"}, {ChannelKind::kTelegram, "telegram"}, {ChannelKind::kDingTalk, "dingtalk"},
    {ChannelKind::kFeishu, "feishu"},   {ChannelKind::kWeCom, "wecom"},
};

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Text of a request member; nullopt when absent or null.
std::optional<std::string> text_field(const Json& request, const char* key, const char* message) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValidationError(message);
  return it->get<std::string>();
}

size_t code_points(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string checked_name(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) throw ValidationError(kNameMessage);
  }
  if (name.empty() || code_points(name) > 40) throw ValidationError(kNameMessage);
  return name;
}

void check_secret(const std::string& secret) {
  if (secret.size() > 256) throw ValidationError(kSecretMessage);
  for (unsigned char c : secret) {
    if (c <= 0x20 || c == 0x7f) throw ValidationError(kSecretMessage);
  }
}

void check_token(const std::string& token) {
  static const std::regex kToken("[0-9]{3,20}:[A-Za-z0-9_-]{20,100}");
  if (!std::regex_match(token, kToken)) throw ValidationError(kTokenMessage);
}

void check_chat(const std::string& chat) {
  static const std::regex kChat("-?[0-9]{1,20}|@[A-Za-z0-9_]{4,64}");
  if (!std::regex_match(chat, kChat)) throw ValidationError(kChatMessage);
}

std::vector<EventKind> checked_events(const Json& value) {
  if (!value.is_array()) throw ValidationError(kEventsMessage);
  std::vector<EventKind> kinds;
  for (const Json& item : value) {
    EventKind kind;
    if (!item.is_string() || !kind_from_token(item.get<std::string>(), kind) || kind == EventKind::kTest) {
      throw ValidationError(kEventsMessage);
    }
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return kinds;
}

Json events_json(const std::vector<EventKind>& kinds) {
  Json list = Json::array();
  for (EventKind kind : kinds) list.push_back(kind_token(kind));
  return list;
}

std::string masked_url(const std::string& url) {
  if (url.empty()) return "";
  const auto parts = parse_url(url);
  if (!parts) return kBullets;
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (parts->port != 0) host += ":" + std::to_string(parts->port);
  return parts->scheme + "://" + host + "/" + kBullets;
}

Json public_view(const Json& record) {
  Json view = Json::object();
  for (const char* key : {"id", "kind", "name", "enabled", "events", "chat_id", "masked", "revision", "updated_at"}) {
    if (record.contains(key)) view[key] = record[key];
  }
  return view;
}

// The stored secrets of a record as {url, token, secret}.
Json open_secrets(const fs::path& data_dir, const Json& record) {
  if (!record.contains("secrets")) return Json::object();
  std::string plain = open_secret(data_dir, record["secrets"]);
  Json values;
  try {
    values = parse_json(plain);
  } catch (const std::exception&) {
    wipe(plain);
    throw ConflictError(kUnreadableMessage);
  }
  wipe(plain);
  if (!values.is_object()) throw ConflictError(kUnreadableMessage);
  return values;
}

void seal_into(const fs::path& data_dir, Json& record, Json& secrets) {
  std::string plain = inline_json(secrets);
  record["secrets"] = seal_secret(data_dir, plain);
  wipe(plain);
  record["masked"] = Json{{"url", masked_url(secrets.value("url", std::string()))},
                          {"token", secrets.value("token", std::string()).empty() ? "" : kBullets},
                          {"secret", secrets.value("secret", std::string()).empty() ? "" : kBullets}};
  for (auto& item : secrets.items()) {
    if (item.value().is_string()) wipe(item.value().get_ref<std::string&>());
  }
}

// Applies the secret and addressing members of a request to `secrets` and
// `record`, checking them for the kind.
void apply_addressing(ChannelKind kind, const Json& request, Json& record, Json& secrets, bool creating) {
  if (kind == ChannelKind::kTelegram) {
    if (auto token = text_field(request, "token", kTokenMessage); token && !token->empty()) {
      check_token(*token);
      secrets["token"] = *token;
    } else if (creating) {
      throw ValidationError(kTokenMessage);
    }
    if (auto chat = text_field(request, "chat_id", kChatMessage); chat && (!chat->empty() || creating)) {
      check_chat(*chat);
      record["chat_id"] = *chat;
    } else if (creating) {
      throw ValidationError(kChatMessage);
    }
    return;
  }
  if (auto url = text_field(request, "url", kUrlMessage); url && !url->empty()) {
    check_channel_url(kind, *url);
    secrets["url"] = *url;
  } else if (creating) {
    check_channel_url(kind, "");
  }
  if (kind == ChannelKind::kWeCom) return;
  if (request.value("clear_secret", false) == true) secrets.erase("secret");
  if (auto secret = text_field(request, "secret", kSecretMessage); secret && !secret->empty()) {
    check_secret(*secret);
    secrets["secret"] = *secret;
  }
}

void apply_common(const Json& request, Json& record, bool creating) {
  if (auto name = text_field(request, "name", kNameMessage)) {
    record["name"] = checked_name(*name);
  } else if (creating) {
    throw ValidationError(kNameMessage);
  }
  if (request.contains("enabled")) {
    if (!request["enabled"].is_boolean()) throw ValidationError(kEnabledMessage);
    record["enabled"] = request["enabled"];
  } else if (creating) {
    record["enabled"] = true;
  }
  if (request.contains("events")) {
    record["events"] = events_json(checked_events(request["events"]));
  } else if (creating) {
    record["events"] = events_json(default_events());
  }
}

}  // namespace

const char* channel_token(ChannelKind kind) {
  for (const KindName& entry : kChannelKinds) {
    if (entry.kind == kind) return entry.token;
  }
  return "webhook";
}

std::optional<ChannelKind> channel_from_token(const std::string& token) {
  for (const KindName& entry : kChannelKinds) {
    if (token == entry.token) return entry.kind;
  }
  return std::nullopt;
}

bool Channel::wants(EventKind kind) const {
  return kind == EventKind::kTest || std::find(events.begin(), events.end(), kind) != events.end();
}

std::vector<EventKind> default_events() {
  std::vector<EventKind> kinds;
  for (EventKind kind : all_kinds()) {
    if (kind != EventKind::kTakeProfit) kinds.push_back(kind);
  }
  return kinds;
}

std::optional<UrlParts> parse_url(const std::string& url) {
  if (url.empty() || url.size() > kMaxUrl) return std::nullopt;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return std::nullopt;
  }
  UrlParts parts;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  parts.scheme = lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  const size_t authority_start = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?", authority_start);
  if (authority_end == std::string::npos) authority_end = url.size();
  const std::string authority = url.substr(authority_start, authority_end - authority_start);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string host;
  std::string port;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
    static const std::regex kV6("[0-9A-Fa-f:.]+");
    if (!std::regex_match(host, kV6)) return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    static const std::regex kHost("[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*");
    if (host.size() > 253 || !std::regex_match(host, kHost)) return std::nullopt;
  }
  if (!port.empty() || (authority.back() == ':')) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    parts.port = std::stoi(port);
    if (parts.port < 1 || parts.port > 65535) return std::nullopt;
  }
  parts.host = lower(host);
  parts.target = authority_end < url.size() ? url.substr(authority_end) : "/";
  if (parts.target[0] == '?') parts.target = "/" + parts.target;
  return parts;
}

void check_channel_url(ChannelKind kind, const std::string& url) {
  const auto parts = parse_url(url);
  const bool official_port = parts && (parts->port == 0 || parts->port == 443) && parts->scheme == "https";
  // The query names `name` with a value that is not empty.
  auto query_has = [&](const std::string& name) {
    const size_t q = parts->target.find('?');
    if (q == std::string::npos) return false;
    const std::string query = "&" + parts->target.substr(q + 1);
    const size_t at = query.find("&" + name + "=");
    const size_t value = at + name.size() + 2;
    return at != std::string::npos && value < query.size() && query[value] != '&';
  };
  switch (kind) {
    case ChannelKind::kWebhook:
      if (!parts) throw ValidationError(kUrlMessage);
      return;
    case ChannelKind::kDingTalk:
      if (!official_port || parts->host != "oapi.dingtalk.com" || parts->target.rfind("/robot/send?", 0) != 0 ||
          !query_has("access_token")) {
        throw ValidationError(kDingTalkMessage);
      }
      return;
    case ChannelKind::kFeishu: {
      static const std::regex kHook("/open-apis/bot/v2/hook/[A-Za-z0-9_.~-]+");
      if (!official_port || (parts->host != "open.feishu.cn" && parts->host != "open.larksuite.com") ||
          !std::regex_match(parts->target, kHook)) {
        throw ValidationError(kFeishuMessage);
      }
      return;
    }
    case ChannelKind::kWeCom:
      if (!official_port || parts->host != "qyapi.weixin.qq.com" ||
          parts->target.rfind("/cgi-bin/webhook/send?", 0) != 0 || !query_has("key")) {
        throw ValidationError(kWeComMessage);
      }
      return;
    case ChannelKind::kTelegram:
      return;
  }
}

ChannelStore::ChannelStore(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      path_(data_dir_ / "runtime" / "alert-channels.json"),
      lock_path_(data_dir_ / "runtime" / "alert-channels.lock") {}

Json ChannelStore::read() const {
  Json document;
  try {
    document = read_json(path_, Json::object());
  } catch (const std::exception&) {
    throw ConflictError(kUnreadableMessage);
  }
  if (!document.is_object()) throw ConflictError(kUnreadableMessage);
  if (!document.contains("settings") || !document["settings"].is_object()) document["settings"] = Json::object();
  if (!document.contains("channels") || !document["channels"].is_array()) document["channels"] = Json::array();
  return document;
}

void ChannelStore::write(const Json& document) const { atomic_json(path_, document); }

Json ChannelStore::listing() const {
  Json document = read();
  Json channels = Json::array();
  for (const Json& record : document["channels"]) channels.push_back(public_view(record));
  return Json{{"settings", Json{{"console_url", document["settings"].value("console_url", std::string())}}},
              {"channels", std::move(channels)}};
}

std::vector<Channel> ChannelStore::channels() const {
  std::vector<Channel> out;
  Json document = read();
  for (const Json& record : document["channels"]) {
    const auto kind = channel_from_token(record.value("kind", std::string()));
    if (!kind) continue;
    Json secrets;
    try {
      secrets = open_secrets(data_dir_, record);
    } catch (const std::exception&) {
      continue;
    }
    Channel channel;
    channel.id = record.value("id", std::string());
    channel.kind = *kind;
    channel.name = record.value("name", std::string());
    channel.enabled = record.value("enabled", true);
    try {
      channel.events = checked_events(record.value("events", Json::array()));
    } catch (const std::exception&) {
      channel.events = default_events();
    }
    channel.url = secrets.value("url", std::string());
    channel.token = secrets.value("token", std::string());
    channel.secret = secrets.value("secret", std::string());
    channel.chat_id = record.value("chat_id", std::string());
    for (auto& item : secrets.items()) {
      if (item.value().is_string()) wipe(item.value().get_ref<std::string&>());
    }
    out.push_back(std::move(channel));
  }
  return out;
}

std::optional<Channel> ChannelStore::channel(const std::string& id) const {
  for (Channel& channel : channels()) {
    if (channel.id == id) return std::move(channel);
  }
  return std::nullopt;
}

std::string ChannelStore::console_url() const { return read()["settings"].value("console_url", std::string()); }

Json ChannelStore::create(const Json& request, double now) {
  const auto kind = channel_from_token(request.value("kind", std::string()));
  if (!kind) throw ValidationError(kKindMessage);
  LockScope lock(lock_path_);
  Json document = read();
  if (document["channels"].size() >= kMaxChannels) throw ValidationError(kTooManyMessage);
  Json record = Json::object();
  record["id"] = random_hex(24);
  record["kind"] = channel_token(*kind);
  apply_common(request, record, true);
  Json secrets = Json::object();
  apply_addressing(*kind, request, record, secrets, true);
  seal_into(data_dir_, record, secrets);
  record["revision"] = random_hex(32);
  record["updated_at"] = now;
  document["channels"].push_back(record);
  write(document);
  return public_view(record);
}

Json ChannelStore::update(const std::string& id, const Json& request, double now) {
  LockScope lock(lock_path_);
  Json document = read();
  for (Json& record : document["channels"]) {
    if (record.value("id", std::string()) != id) continue;
    if (request.value("revision", Json()) != record.value("revision", Json())) throw ConflictError(kStaleMessage);
    const auto kind = channel_from_token(record.value("kind", std::string()));
    if (!kind) throw ConflictError(kUnreadableMessage);
    apply_common(request, record, false);
    Json secrets = open_secrets(data_dir_, record);
    apply_addressing(*kind, request, record, secrets, false);
    seal_into(data_dir_, record, secrets);
    record["revision"] = random_hex(32);
    record["updated_at"] = now;
    write(document);
    return public_view(record);
  }
  throw ValidationError(kMissingMessage);
}

void ChannelStore::remove(const std::string& id) {
  LockScope lock(lock_path_);
  Json document = read();
  Json& channels = document["channels"];
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    if (it->value("id", std::string()) == id) {
      channels.erase(it);
      write(document);
      return;
    }
  }
  throw ValidationError(kMissingMessage);
}

Json ChannelStore::save_settings(const Json& request) {
  std::string url = text_field(request, "console_url", kConsoleUrlMessage).value_or("");
  if (!url.empty() && !parse_url(url)) throw ValidationError(kConsoleUrlMessage);
  LockScope lock(lock_path_);
  Json document = read();
  document["settings"]["console_url"] = url;
  write(document);
  return document["settings"];
}

}  // namespace harbrook::alerts
