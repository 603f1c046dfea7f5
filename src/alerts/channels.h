#pragma once
// Alert channels: where alerts go, kept in <data dir>/runtime/alert-channels.json.
//
// Kinds: a generic JSON webhook (any http(s) address, optional HMAC secret),
// a Telegram bot (token and chat id), and the group robots of DingTalk,
// Feishu/Lark (each with an optional signing secret) and WeCom. The address
// of a robot and the bot token carry the right to post and are secrets: every
// secret is sealed with the credential store's key (seal_secret) and only a
// masked form is ever answered. Robot and bot addresses must be the
// services' official https hosts.
//
// The document: {"settings": {"console_url"}, "channels": [record...]}, each
// record {id, kind, name, enabled, events, chat_id, secrets: {encoding, data},
// masked: {url, secret}, revision, updated_at}. Changes are whole-document
// atomic replacements under runtime/alert-channels.lock (never waits).
//
// Errors: ValidationError with the message shown to the admin; ConflictError
// for a stale revision or a damaged store.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "alerts/events.h"
#include "core/json.h"

namespace harbrook::alerts {

enum class ChannelKind { kWebhook, kTelegram, kDingTalk, kFeishu, kWeCom };

const char* channel_token(ChannelKind kind);
std::optional<ChannelKind> channel_from_token(const std::string& token);

// A channel with its secrets opened, as delivery needs it. Never log it.
struct Channel {
  std::string id;
  ChannelKind kind = ChannelKind::kWebhook;
  std::string name;
  bool enabled = true;
  std::vector<EventKind> events;
  std::string url;      // webhook and robot address; empty for Telegram
  std::string token;    // Telegram bot token
  std::string chat_id;  // Telegram
  std::string secret;   // optional signing secret

  bool wants(EventKind kind) const;
};

// Kinds a new channel receives unless told otherwise: all but take profits.
std::vector<EventKind> default_events();

// http(s) URL checks. `official` restricts the host (and https) for the robots.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; IPv6 without brackets
  int port = 0;        // 0 when absent
  std::string target;  // path and query, "/" at least
};
std::optional<UrlParts> parse_url(const std::string& url);
// ValidationError unless the address suits the kind.
void check_channel_url(ChannelKind kind, const std::string& url);

class ChannelStore {
 public:
  explicit ChannelStore(std::filesystem::path data_dir);

  // {settings, channels: [public view]} with secrets masked.
  Json listing() const;
  // Every channel with its secrets opened (delivery). Channels whose secrets
  // cannot be opened are left out.
  std::vector<Channel> channels() const;
  std::optional<Channel> channel(const std::string& id) const;
  std::string console_url() const;

  // Creates a channel from {kind, name, enabled?, events?, url?, token?,
  // chat_id?, secret?}; returns its public view.
  Json create(const Json& request, double now);
  // Updates {revision, name?, enabled?, events?, url?, token?, chat_id?,
  // secret?}; an empty or absent secret field keeps the stored one,
  // `clear_secret` true removes the signing secret.
  Json update(const std::string& id, const Json& request, double now);
  void remove(const std::string& id);
  // {console_url}: empty, or an http(s) address.
  Json save_settings(const Json& request);

  const std::filesystem::path& path() const { return path_; }

 private:
  Json read() const;
  void write(const Json& document) const;

  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
};

}  // namespace harbrook::alerts
