#pragma once
// The monitor's files in an account root.
//
//   runtime/monitor-watch.json        JSON array of the modes ("live", "demo")
//                                     collected for this root; only ever grows.
//   runtime/monitor/<mode>/<fingerprint>/
//       snapshot.json                 {"sections": {<name>: section record}},
//                                     replaced atomically
//       history.sqlite3               equity and exposure samples (history.h)
//
// A section record: rows (reduced rows of the last successful read),
// attempted_at (start of the last attempt), updated_at (end of the last
// success; absent before the first), error (message of the last failed attempt,
// null after a success), incomplete, window_start (cutoff in milliseconds of a
// windowed section's last success, else null).
//
// Readers take no lock: the atomic replacement lets another process read a
// snapshot while this one writes it. Both files are caches of what the
// exchange answers: one that cannot be read (not valid JSON, a snapshot that
// is not a record, a watch list that is not an array) is renamed aside to
// `<name>.damaged-<ns>` in its folder (unless it was replaced meanwhile),
// reported, and read as missing, so that it is collected anew.

#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"

namespace harbrook::monitor {

std::filesystem::path watch_file(const std::filesystem::path& root);
std::filesystem::path monitor_location(const std::filesystem::path& root, const std::string& mode,
                                       const std::string& fingerprint);
// Creates the location and its parents; the fingerprint directory gets 0700.
void create_location(const std::filesystem::path& location);

// Told, in the console's words, which damaged file was set aside and why.
using DamageReport = std::function<void(const std::string& message)>;

// {"sections": {...}}; no sections when the file does not exist or was damaged.
Json read_snapshot(const std::filesystem::path& location, const DamageReport& report = {});
void write_snapshot(const std::filesystem::path& location, const Json& snapshot);
std::filesystem::path history_database(const std::filesystem::path& location);

// The watch file's array; empty when missing or damaged.
Json read_watch(const std::filesystem::path& root, const DamageReport& report = {});
// Appends `mode` unless listed (atomic replacement). REQUIRES: the caller
// serialises writers of the root's watch file.
void add_watched_mode(const std::filesystem::path& root, const std::string& mode, const DamageReport& report = {});

}  // namespace harbrook::monitor
