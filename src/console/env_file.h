#pragma once
// The data directory's .env file: KEY=VALUE lines loaded into the process
// environment without overriding variables that are already set. Blank lines
// and lines starting with '#' are skipped; an optional `export ` prefix is
// allowed; a value in matching single or double quotes loses the quotes; an
// unquoted value ends at " #". A missing file loads nothing.
//
// Values are never logged: the file may hold exchange credentials.
//
// Not thread-safe (setenv): call while the process is still single-threaded.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace harbrook::console {

std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text);
void load_env_file(const std::filesystem::path& path);

}  // namespace harbrook::console
