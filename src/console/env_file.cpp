#include "console/env_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/encoding.h"

namespace harbrook::console {

std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string item = trim(line);
    if (item.empty() || item[0] == '#') continue;
    if (item.rfind("export ", 0) == 0) item = trim(item.substr(7));
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(item.substr(0, eq));
    std::string value = trim(item.substr(eq + 1));
    if (key.empty()) continue;
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
      auto close = value.find(value[0], 1);
      if (close != std::string::npos) value = value.substr(1, close - 1);
    } else {
      auto comment = value.find(" #");
      if (comment != std::string::npos) value = trim(value.substr(0, comment));
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  return entries;
}

void load_env_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  for (const auto& [key, value] : parse_env_text(text.str())) {
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

}  // namespace harbrook::console
