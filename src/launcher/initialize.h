#pragma once
// Creation of the first administrator in <data_dir>/runtime/control.sqlite3.
//
// initialize validates the name (1 to 64 characters once trimmed) and the
// password (8 to 128 characters), raising ValidationError with the user-facing
// message; creates runtime/ (0700) when absent; and in one immediate (write-
// locking) transaction creates the `users` table when absent and inserts the
// row — or raises ConflictError when any administrator exists already. The
// database file ends up 0600. Returns the stored (trimmed) name.
//
// REQUIRES: data_dir exists. Other failures (disk, database) raise
// std::runtime_error; the transaction is then rolled back.

#include <filesystem>
#include <string>
#include <string_view>

namespace harbrook::launcher {

std::string initialize(const std::filesystem::path& data_dir, std::string_view username, std::string_view password);

// Characters (code points) of UTF-8 text.
size_t utf8_length(std::string_view text);

}  // namespace harbrook::launcher
