#pragma once
// Access-log lines with every query string hidden: each '?' and the characters
// after it up to the next white space, double quote or single quote become
// "?[REDACTED]", so no query value (tokens, names) reaches a log.

#include <string>
#include <string_view>

namespace harbrook::console {

std::string redact_access_line(std::string_view line);

}  // namespace harbrook::console
