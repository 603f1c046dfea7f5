#include "console/http/access_log.h"

namespace harbrook::console {

std::string redact_access_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '?') {
      out.push_back(line[i++]);
      continue;
    }
    out += "?[REDACTED]";
    ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n' && line[i] != '\r' &&
           line[i] != '"' && line[i] != '\'') {
      ++i;
    }
  }
  return out;
}

}  // namespace harbrook::console
