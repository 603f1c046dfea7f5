#pragma once
// Following an engine log file across rotations.
//
// A cursor is {ino, offset}: the inode of the file last read and how far.
// read_new_lines returns the messages of the complete lines appended since the
// cursor (the "[time][LEVEL][file:line]: " prefix removed) and moves the
// cursor. When the file was rotated (its inode differs), the rest of
// `<file>.1` is read first if that is the file the cursor named; a file that
// became shorter than the offset is read from its start. A null cursor (first
// sight) starts at the end: old lines are not reported. At most `max_bytes`
// are read per call; the rest comes with the next call.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook::alerts {

std::vector<std::string> read_new_lines(const std::filesystem::path& file, Json& cursor,
                                        std::size_t max_bytes = 1 << 20);

// The message part of one log line; the whole line when it has no prefix.
std::string log_message(const std::string& line);

}  // namespace harbrook::alerts
