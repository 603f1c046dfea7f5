#include "launcher/reset_command.h"

#include <chrono>
#include <ostream>

#include "console/http/second_factor.h"
#include "core/errors.h"
#include "launcher/data_directory.h"

namespace harbrook::launcher {

int run_reset_second_factor(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                            std::ostream& out) {
  if (!is_initialised(data_dir)) {
    throw ConflictError("Run " + executable.filename().string() + " setup first (or specify --data-dir).");
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<std::string> names = console::reset_second_factors(control_database_path(data_dir), now);
  if (names.empty()) {
    out << "没有需要移除的两步验证。" << std::endl;
    return 0;
  }
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : "、") + name;
  out << "已移除 " << list << " 的两步验证，登录只需密码；请登录后在设置页重新启用。" << std::endl;
  return 0;
}

}  // namespace harbrook::launcher
