#include "alerts/log_tail.h"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace harbrook::alerts {
namespace {

struct FileInfo {
  bool exists = false;
  unsigned long long ino = 0;
  unsigned long long size = 0;
};

FileInfo info_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size)};
}

// Reads complete lines from `offset`, at most `budget` bytes; returns the
// offset after the last complete line.
unsigned long long read_lines(const std::filesystem::path& file, unsigned long long offset, std::size_t& budget,
                              std::vector<std::string>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return offset;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string chunk(budget, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<size_t>(in.gcount()));
  size_t start = 0;
  for (size_t newline = chunk.find('\n'); newline != std::string::npos; newline = chunk.find('\n', start)) {
    std::string line = chunk.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(log_message(line));
    start = newline + 1;
  }
  if (start == 0 && !chunk.empty() && chunk.size() == budget) {
    // One line longer than the whole budget: skip it rather than stall.
    budget = 0;
    return offset + chunk.size();
  }
  budget -= start;
  return offset + start;
}

}  // namespace

std::string log_message(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  const size_t mark = line.find("]: ");
  return mark == std::string::npos ? line : line.substr(mark + 3);
}

std::vector<std::string> read_new_lines(const std::filesystem::path& file, Json& cursor, std::size_t max_bytes) {
  std::vector<std::string> lines;
  const FileInfo current = info_of(file);
  if (!cursor.is_object() || !cursor.contains("ino")) {
    cursor = Json{{"ino", current.ino}, {"offset", current.exists ? current.size : 0}};
    return lines;
  }
  const unsigned long long ino = cursor.value("ino", 0ULL);
  unsigned long long offset = cursor.value("offset", 0ULL);
  std::size_t budget = max_bytes;
  if (!current.exists) return lines;
  if (current.ino != ino) {
    std::filesystem::path rotated = file;
    rotated += ".1";
    const FileInfo old = info_of(rotated);
    if (old.exists && old.ino == ino && offset < old.size) {
      const unsigned long long reached = read_lines(rotated, offset, budget, lines);
      if (reached < old.size && budget == 0) {
        cursor["offset"] = reached;  // more of the rotated file next time
        return lines;
      }
    }
    offset = 0;
  } else if (current.size < offset) {
    offset = 0;
  }
  offset = read_lines(file, offset, budget, lines);
  cursor = Json{{"ino", current.ino}, {"offset", offset}};
  return lines;
}

}  // namespace harbrook::alerts
