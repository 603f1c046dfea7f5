#include "alerts/requests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "alerts/message.h"
#include "core/encoding.h"

namespace harbrook::alerts {
namespace {

constexpr size_t kWeComMaxBytes = 2048;
constexpr size_t kTelegramMaxBytes = 4000;  // the API counts 4096 characters
constexpr size_t kRobotMaxBytes = 4000;

std::string with_override(const std::string& url, const std::string& base_override) {
  if (base_override.empty()) return url;
  const auto parts = parse_url(url);
  std::string base = base_override;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + (parts ? parts->target : "/");
}

long long json_integer(const Json& answer, const char* key, long long fallback) {
  if (!answer.is_object() || !answer.contains(key)) return fallback;
  const Json& value = answer[key];
  if (value.is_number_integer()) return value.get<long long>();
  return fallback;
}

}  // namespace

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string dingtalk_sign(const std::string& secret, long long timestamp_ms) {
  const std::string text = std::to_string(timestamp_ms) + "\n" + secret;
  return percent_encode(base64_encode(hmac_sha256(secret, text)));
}

std::string feishu_sign(const std::string& secret, long long timestamp_s) {
  return base64_encode(hmac_sha256(std::to_string(timestamp_s) + "\n" + secret, ""));
}

OutgoingRequest build_request(const Channel& channel, const std::vector<AlertEvent>& events,
                              const std::string& console_url, double now, const std::string& base_override) {
  OutgoingRequest request;
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  const std::string text = alert_text(events, console_url);
  const long long seconds = static_cast<long long>(std::floor(now));
  switch (channel.kind) {
    case ChannelKind::kWebhook: {
      Json list = Json::array();
      for (const AlertEvent& event : events) list.push_back(event_json(event));
      Json body = {{"source", "harbrook"}, {"text", text}, {"console_url", console_url}, {"events", std::move(list)}};
      request.url = channel.url;
      request.body = inline_json(body);
      if (!channel.secret.empty()) {
        const std::string stamp = std::to_string(seconds);
        request.headers.emplace_back("X-Harbrook-Timestamp", stamp);
        request.headers.emplace_back("X-Harbrook-Signature",
                                     "sha256=" + hex_encode(hmac_sha256(channel.secret, stamp + "." + request.body)));
      }
      break;
    }
    case ChannelKind::kTelegram: {
      Json body = {{"chat_id", channel.chat_id}, {"text", cut_utf8(text, kTelegramMaxBytes)},
                   {"disable_web_page_preview", true}};
      request.url = with_override("https://api.telegram.org/bot" + channel.token + "/sendMessage", base_override);
      request.body = inline_json(body);
      break;
    }
    case ChannelKind::kDingTalk: {
      Json body = {{"msgtype", "text"}, {"text", {{"content", cut_utf8(text, kRobotMaxBytes)}}}};
      request.url = with_override(channel.url, base_override);
      if (!channel.secret.empty()) {
        const long long ms = static_cast<long long>(std::floor(now * 1000));
        request.url += "&timestamp=" + std::to_string(ms) + "&sign=" + dingtalk_sign(channel.secret, ms);
      }
      request.body = inline_json(body);
      break;
    }
    case ChannelKind::kFeishu: {
      Json body = Json::object();
      if (!channel.secret.empty()) {
        body["timestamp"] = std::to_string(seconds);
        body["sign"] = feishu_sign(channel.secret, seconds);
      }
      body["msg_type"] = "text";
      body["content"] = {{"text", cut_utf8(text, kRobotMaxBytes)}};
      request.url = with_override(channel.url, base_override);
      request.body = inline_json(body);
      break;
    }
    case ChannelKind::kWeCom: {
      Json body = {{"msgtype", "text"}, {"text", {{"content", cut_utf8(text, kWeComMaxBytes)}}}};
      request.url = with_override(channel.url, base_override);
      request.body = inline_json(body);
      break;
    }
  }
  return request;
}

bool accepted(ChannelKind kind, int status, const std::string& body) {
  if (status < 200 || status >= 300) return false;
  if (kind == ChannelKind::kWebhook) return true;
  Json answer;
  try {
    answer = parse_json(body);
  } catch (const std::exception&) {
    return false;
  }
  switch (kind) {
    case ChannelKind::kTelegram:
      return answer.is_object() && answer.value("ok", false) == true;
    case ChannelKind::kDingTalk:
    case ChannelKind::kWeCom:
      return json_integer(answer, "errcode", -1) == 0;
    case ChannelKind::kFeishu:
      return json_integer(answer, "code", json_integer(answer, "StatusCode", -1)) == 0;
    case ChannelKind::kWebhook:
      break;
  }
  return true;
}

}  // namespace harbrook::alerts
