#include "core/roots.h"

#include <cstdlib>

namespace harbrook {

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

std::filesystem::path code_root() {
  const std::filesystem::path beside = executable_path().parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(beside / "static", ec)) return beside;
  // Installed as <prefix>/bin/harbrook, the resources are <prefix>/share/harbrook.
  std::filesystem::path installed = beside.parent_path() / "share" / "harbrook";
  if (std::filesystem::is_directory(installed / "static", ec)) return installed;
  return beside;
}

std::filesystem::path account_root() {
  static const std::filesystem::path root = [] {
    const char* env = std::getenv("ORVO_ACCOUNT_ROOT");
    if (env && *env) return resolved_path(env);
    return resolved_path(code_root());
  }();
  return root;
}

}  // namespace harbrook
