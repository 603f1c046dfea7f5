#pragma once
// The release identifier of this build: printed by `Harbrook version`, shown in
// the console banner, reported by the console and written into the worker's
// telemetry. One constant so that console and worker can never disagree.

namespace harbrook {

inline constexpr const char* kReleaseId = "2026.10.22.8";

}  // namespace harbrook
