#pragma once
// Backups of the strategy configuration document, kept in <root>/backups as
// <wall time in nanoseconds>.json (atomic JSON documents). Every writer of
// orvo.json stores the previous document there before replacing it and then
// prunes the folder to the newest kKeptBackups files by name.
//
// REQUIRES: the caller holds <root>/runtime/config.lock.

#include <filesystem>

#include "core/json.h"

namespace harbrook::analysis {

inline constexpr size_t kKeptBackups = 100;

// Writes `document` as a new backup and answers its path. The name is the
// current time in nanoseconds, moved on by one while such a file exists.
std::filesystem::path backup_config(const std::filesystem::path& account_root, const Json& document);

// Deletes every `.json` file directly in backups/ except the last `keep` in
// name order. Other files and directories are left alone.
void prune_config_backups(const std::filesystem::path& account_root, size_t keep = kKeptBackups);

}  // namespace harbrook::analysis
