#pragma once
// `Harbrook self-test`: the offline check of an installed executable on
// throw-away data. Returns the process exit status.

#include <filesystem>

namespace harbrook::launcher {

int run_self_test(const std::filesystem::path& executable);

}  // namespace harbrook::launcher
