#pragma once
// The HTTP request each channel kind sends, and how its answer is judged.
//
//  webhook   POST <url>, JSON {source, text, console_url, events: [...]}; with a
//            secret also X-Harbrook-Timestamp (seconds) and X-Harbrook-Signature
//            "sha256=" + hex HMAC-SHA256(secret, timestamp + "." + body).
//  telegram  POST https://api.telegram.org/bot<token>/sendMessage,
//            JSON {chat_id, text, disable_web_page_preview}; ok when {"ok": true}.
//  dingtalk  POST <url>[&timestamp=<ms>&sign=<s>], JSON {msgtype: text, text:
//            {content}}; s = url-encoded base64 HMAC-SHA256(key = secret,
//            data = ms + "\n" + secret); ok when errcode is 0.
//  feishu    POST <url>, JSON {[timestamp: "<s>", sign,] msg_type: text,
//            content: {text}}; sign = base64 HMAC-SHA256(key = s + "\n" +
//            secret, data = empty); ok when code (or StatusCode) is 0.
//  wecom     POST <url>, JSON {msgtype: text, text: {content}} (content at most
//            2048 bytes); ok when errcode is 0.
//
// `base_override` (tests: a loopback http://host:port) replaces the scheme and
// host of the official services' addresses; the generic webhook is sent
// where it points.

#include <string>
#include <utility>
#include <vector>

#include "alerts/channels.h"
#include "alerts/events.h"

namespace harbrook::alerts {

struct OutgoingRequest {
  std::string url;  // full address; contains secrets, never logged
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

OutgoingRequest build_request(const Channel& channel, const std::vector<AlertEvent>& events,
                              const std::string& console_url, double now, const std::string& base_override = "");

// True when the service accepted the message.
bool accepted(ChannelKind kind, int status, const std::string& body);

// Pieces, exposed for tests.
std::string hmac_sha256(const std::string& key, const std::string& data);
std::string dingtalk_sign(const std::string& secret, long long timestamp_ms);  // url-encoded
std::string feishu_sign(const std::string& secret, long long timestamp_s);

// The environment variable of the test override; only a loopback address is
// taken (anything else is ignored and reported by the caller).
inline constexpr const char* kAlertBaseUrlVariable = "HARBROOK_ALERT_BASE_URL";

}  // namespace harbrook::alerts
