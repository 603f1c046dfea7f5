#include "analysis/config_backups.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/documents.h"

namespace harbrook::analysis {

namespace fs = std::filesystem;

fs::path backup_config(const fs::path& account_root, const Json& document) {
  const fs::path folder = account_root / "backups";
  long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  fs::path target;
  do {
    target = folder / (std::to_string(nanoseconds++) + ".json");
  } while (fs::exists(target));
  atomic_json(target, document);
  return target;
}

void prune_config_backups(const fs::path& account_root, size_t keep) {
  const fs::path folder = account_root / "backups";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i]);
}

}  // namespace harbrook::analysis
