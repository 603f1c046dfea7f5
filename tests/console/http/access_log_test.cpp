#include "console/http/access_log.h"

#include <gtest/gtest.h>

namespace harbrook::console {
namespace {

TEST(AccessLog, QueryStringsAreRedacted) {
  static const struct {
    const char* line;
    const char* redacted;
  } cases[] = {
      {R"(127.0.0.1 - - [x] "GET /?login_error=credentials HTTP/1.1" 200 -)",
       R"(127.0.0.1 - - [x] "GET /?[REDACTED] HTTP/1.1" 200 -)"},
      {R"("GET /api/x?a=1&token=secret" 200)", R"("GET /api/x?[REDACTED]" 200)"},
      {"GET /a?b='c' and ?d e", "GET /a?[REDACTED]'c' and ?[REDACTED] e"},
      {"no query here", "no query here"},
      {"trailing?", "trailing?[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_access_line(c.line), c.redacted) << c.line;
}

}  // namespace
}  // namespace harbrook::console
