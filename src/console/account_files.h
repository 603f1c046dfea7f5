#pragma once
// The account-root files the console reads: the strategy configuration, the
// worker's telemetry and the two strategy state files.
//
//  read_config     orvo.json validated whole: an invalid document raises the
//                  validation message, an unparsable one a ValidationError with
//                  the parser's text, a missing one std::runtime_error (500).
//  read_telemetry  runtime/telemetry.json, an empty object when missing.
//  read_state_file orvo_state.json (live) or orvo_state_demo.json (demo), an
//                  empty object when missing.
//  has_local_exposure  whether a contract's state record (or telemetry row)
//                  shows layers, parked cycles, a guard or a resting exit order.
//  has_capability  whether the telemetry announces a worker capability.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace harbrook::console {

std::filesystem::path config_path(const std::filesystem::path& root);
Json read_config(const std::filesystem::path& root);

Json read_telemetry(const std::filesystem::path& root);
bool has_capability(const Json& telemetry, std::string_view capability);
// The telemetry's `heartbeat` as a number, 0 when absent or not a number.
double telemetry_heartbeat(const Json& telemetry);

std::filesystem::path state_file_path(const std::filesystem::path& root, std::string_view mode);
Json read_state_file(const std::filesystem::path& root, std::string_view mode);

bool has_local_exposure(const Json& record);

}  // namespace harbrook::console
