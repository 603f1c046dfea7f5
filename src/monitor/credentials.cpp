#include "monitor/credentials.h"

#include <chrono>
#include <cstdint>

#include "core/documents.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"

namespace harbrook::monitor {
namespace {

// One JSON string with every character outside printable ASCII escaped, the
// way the fingerprint has always been written (lowercase hex, surrogate pairs
// above the basic plane).
void append_ascii_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto escape_unit = [&](uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            escape_unit(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a malformed byte is escaped on its own.
    int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : length == 2 ? c & 0x1F : c;
    bool valid = length > 1 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      escape_unit(c);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      escape_unit(0xD800 + (code >> 10));
      escape_unit(0xDC00 + (code & 0x3FF));
    } else {
      escape_unit(code);
    }
    i += static_cast<size_t>(length);
  }
  out += '"';
}

}  // namespace

MonitorCredentials monitor_credentials(const std::filesystem::path& root, std::string_view mode) {
  MonitorCredentials result;
  result.values = get_credentials(root, mode);
  std::string domain = api_domain(root, mode);
  // The global site's own hosts leave the fingerprint (and so the monitor's
  // files) as they were before demo trading got a host of its own.
  if (domain != region_base_url("global", mode)) result.domain = std::move(domain);
  return result;
}

std::string fingerprint(const MonitorCredentials& credentials) {
  std::string text = "[";
  append_ascii_json_string(text, credentials.values.api_key);
  text += ", ";
  append_ascii_json_string(text, credentials.values.secret_key);
  text += ", ";
  append_ascii_json_string(text, credentials.values.passphrase);
  if (!credentials.domain.empty()) {
    text += ", ";
    append_ascii_json_string(text, credentials.domain);
  }
  text += "]";
  return sha256_hex(text);
}

ExchangeClients clients(const MonitorCredentials& credentials, std::string_view mode) {
  ClientOptions options;
  options.api_key = credentials.values.api_key;
  options.secret_key = credentials.values.secret_key;
  options.passphrase = credentials.values.passphrase;
  options.flag = simulated_flag(mode);
  options.base_url = credentials.domain.empty() ? *region_base_url("global", mode) : credentials.domain;
  options.timeout = std::chrono::seconds(10);
  // The console's reads give way to the worker's trading on the same account.
  options.priority = RequestPriority::kBackground;
  ExchangeClients result;
  result.account = make_exchange_client(options);
  result.trade = make_exchange_client(options);
  result.funding = make_exchange_client(options);
  return result;
}

}  // namespace harbrook::monitor
