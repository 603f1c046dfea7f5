#include "analysis/feed_http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <cerrno>
#include <cstring>
#include <optional>

namespace harbrook::analysis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderBytes = 65536;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// Waits for `events`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw FeedFetchError(std::string("poll: ") + std::strerror(errno));
  }
}

std::unique_ptr<Socket> connect_to(const FeedOrigin& origin, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(origin.host.c_str(), origin.port.c_str(), &hints, &found);
  if (rc != 0) throw FeedFetchError(std::string("resolve: ") + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  const auto deadline = Clock::now() + timeout;
  std::string last_error = "connect failed";
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto socket = std::make_unique<Socket>(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                                    a->ai_protocol));
    if (socket->fd() < 0) {
      last_error = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (::connect(socket->fd(), a->ai_addr, a->ai_addrlen) == 0) return socket;
    if (errno != EINPROGRESS) {
      last_error = std::string("connect: ") + std::strerror(errno);
      continue;
    }
    if (!wait_for(socket->fd(), POLLOUT, deadline)) throw FeedFetchError("connect timed out");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return socket;
    last_error = std::string("connect: ") + std::strerror(error);
  }
  throw FeedFetchError(last_error);
}

void send_all(int fd, const std::string& data, std::chrono::milliseconds timeout, Clock::time_point total) {
  size_t sent = 0;
  while (sent < data.size()) {
    const auto deadline = std::min(Clock::now() + timeout, total);
    if (!wait_for(fd, POLLOUT, deadline)) throw FeedFetchError("send timed out");
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw FeedFetchError(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim_spaces(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

struct Head {
  int status = 0;
  std::optional<size_t> content_length;
  bool chunked = false;
};

Head parse_head(const std::string& head) {
  Head result;
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ') {
    throw FeedFetchError("malformed status line");
  }
  for (int i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) throw FeedFetchError("malformed status line");
    result.status = result.status * 10 + (status_line[i] - '0');
  }
  while (line_end != std::string::npos && line_end + 2 < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trim_spaces(line.substr(0, colon)));
    const std::string value = lower(trim_spaces(line.substr(colon + 1)));
    if (name == "content-length") {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        throw FeedFetchError("malformed Content-Length");
      }
      result.content_length = std::stoull(value);
    } else if (name == "transfer-encoding") {
      result.chunked = value.find("chunked") != std::string::npos;
    }
  }
  return result;
}

enum class Chunks { kComplete, kIncomplete };

// Decodes a chunked body held whole in `raw`; malformed framing throws.
Chunks decode_chunked(const std::string& raw, std::string& out) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    const size_t line_end = raw.find("\r\n", pos);
    if (line_end == std::string::npos) return Chunks::kIncomplete;
    std::string size_text = raw.substr(pos, line_end - pos);
    size_text = trim_spaces(size_text.substr(0, size_text.find(';')));
    if (size_text.empty() || size_text.size() > 8 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw FeedFetchError("malformed chunk");
    }
    const size_t size = std::stoul(size_text, nullptr, 16);
    pos = line_end + 2;
    if (size == 0) {
      // Optional trailer lines, then an empty line.
      for (;;) {
        const size_t end = raw.find("\r\n", pos);
        if (end == std::string::npos) return Chunks::kIncomplete;
        if (end == pos) return Chunks::kComplete;
        pos = end + 2;
      }
    }
    if (raw.size() < pos + size + 2) return Chunks::kIncomplete;
    if (raw.compare(pos + size, 2, "\r\n") != 0) throw FeedFetchError("malformed chunk");
    out.append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

FeedOrigin parse_feed_origin(const std::string& origin) {
  const std::string scheme = "http://";
  if (lower(origin.substr(0, scheme.size())) != scheme) throw FeedFetchError("feed origin must be http://");
  std::string rest = origin.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    throw FeedFetchError("feed origin must be http://host[:port]");
  }
  FeedOrigin result;
  std::string port_text;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) throw FeedFetchError("malformed feed host");
    result.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw FeedFetchError("malformed feed host");
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    result.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (result.host.empty()) throw FeedFetchError("malformed feed host");
  if (port_text.empty()) port_text = "80";
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port_text) < 1 || std::stoi(port_text) > 65535) {
    throw FeedFetchError("malformed feed port");
  }
  result.port = std::to_string(std::stoi(port_text));
  return result;
}

std::string fetch_feed(const FeedOrigin& origin, const FeedLimits& limits) {
  const auto total_deadline = Clock::now() + limits.total;
  auto socket = connect_to(origin, limits.connect);
  const bool ipv6 = origin.host.find(':') != std::string::npos;
  const std::string host = (ipv6 ? "[" + origin.host + "]" : origin.host) + ":" + origin.port;
  // Nothing but the path and query: no credentials, no cookies, no compression.
  std::string request = "GET ";
  request.append(kFeedPath).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nAccept: application/json\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  send_all(socket->fd(), request, limits.read, total_deadline);

  std::string head, raw_body, body;
  std::optional<Head> parsed;
  std::string piece(kPieceBytes, '\0');
  for (;;) {
    const auto deadline = std::min(Clock::now() + limits.read, total_deadline);
    if (!wait_for(socket->fd(), POLLIN, deadline)) throw FeedFetchError("read timed out");
    const ssize_t n = ::recv(socket->fd(), piece.data(), piece.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw FeedFetchError(std::string("recv: ") + std::strerror(errno));
    }
    const bool eof = n == 0;
    std::string_view data(piece.data(), static_cast<size_t>(n));
    if (!parsed) {
      head.append(data);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head.size() > kMaxHeaderBytes) throw FeedFetchError("answer head too large");
        if (eof) throw FeedFetchError("connection closed before the answer");
        continue;
      }
      raw_body = head.substr(end + 4);
      head.resize(end + 2);
      parsed = parse_head(head);
      if (parsed->status != 200) throw FeedFetchError("分析服务响应无效");
    } else {
      raw_body.append(data);
    }
    if (raw_body.size() > kMaxBodyBytes) throw FeedFetchError("分析响应过大");
    if (parsed->chunked) {
      // The terminating chunk ends with an empty line; only then is a decode worth trying.
      if (raw_body.size() >= 5 && raw_body.compare(raw_body.size() - 4, 4, "\r\n\r\n") == 0 &&
          decode_chunked(raw_body, body) == Chunks::kComplete) {
        return body;
      }
      if (eof) throw FeedFetchError("connection closed inside a chunked body");
    } else if (parsed->content_length) {
      if (raw_body.size() >= *parsed->content_length) return raw_body.substr(0, *parsed->content_length);
      if (eof) throw FeedFetchError("connection closed before the whole body");
    } else if (eof) {
      return raw_body;
    }
  }
}

}  // namespace harbrook::analysis
