#pragma once
// The one HTTP request of the analysis feed: GET <origin>/api/trading-config?details=1.
//
// A deliberately small plain-HTTP client over POSIX sockets rather than a
// general one: it must read the body in pieces of exactly kPieceBytes and stop
// as soon as more than kMaxBodyBytes have arrived, never consult proxy variables
// and never follow redirects, and cpp-httplib (linked as a prebuilt library)
// fixes its receive buffer size at its own compile time. Only what the feed
// needs is spoken: HTTP/1.0 and 1.1 answers framed by Content-Length, chunked
// transfer coding or the end of the connection.
//
// Time limits: kConnectTimeout for the connection (all resolved addresses
// together), kReadTimeout for each send or receive, and kTotalTimeout for the
// whole exchange so that a feed dripping bytes cannot hold the shared cache lock
// indefinitely.
//
// Every failure throws FeedFetchError whose what() says why (for diagnostics;
// the source replaces it with its own message).

#include <chrono>
#include <stdexcept>
#include <string>

namespace harbrook::analysis {

inline constexpr const char* kFeedPath = "/api/trading-config?details=1";
inline constexpr const char* kDefaultFeedOrigin = "http://127.0.0.1:8000";
inline constexpr size_t kPieceBytes = 65536;
inline constexpr size_t kMaxBodyBytes = 2097152;
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kReadTimeout{6000};
inline constexpr std::chrono::milliseconds kTotalTimeout{30000};

class FeedFetchError : public std::runtime_error {
 public:
  explicit FeedFetchError(const std::string& why) : std::runtime_error(why) {}
};

struct FeedOrigin {
  std::string host;  // name or address, IPv6 without brackets
  std::string port;  // decimal
};

// "http://host[:port][/]"; anything else (https, paths, queries, credentials)
// throws FeedFetchError.
FeedOrigin parse_feed_origin(const std::string& origin);

struct FeedLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds read = kReadTimeout;
  std::chrono::milliseconds total = kTotalTimeout;
};

// The body of a 200 answer. A status other than 200 throws "分析服务响应无效";
// more than kMaxBodyBytes of body throws "分析响应过大".
std::string fetch_feed(const FeedOrigin& origin, const FeedLimits& limits = {});

}  // namespace harbrook::analysis
