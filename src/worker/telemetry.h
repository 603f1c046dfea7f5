#pragma once
// runtime/telemetry.json: everything the worker knows, written whole and
// atomically after every contract visit and every loop; the console polls it.
//
//  new_telemetry    the document at start: phase "starting", no rows, no
//                   account snapshot, the fixed capability list.
//  telemetry_row    one contract's row from its trader; `previous` (the row
//                   last published, or null) carries disabled_since forward.
//  publish          while running, recomputes the summary `error` from the
//                   rows; in every phase stamps `heartbeat` and replaces the file.
//                   Errors propagate (the worker ends on them).

#include <filesystem>
#include <string>

#include "core/json.h"

namespace harbrook {
class SymbolTrader;
}

namespace harbrook::worker {

Json new_telemetry(const std::string& mode, const std::string& engine_id, long long pid, double started_at);

Json telemetry_row(const SymbolTrader& trader, const Json& previous, bool startup_blocked, double now);

// "交易对异常：A、B；请查看各行错误，其余交易对独立检查和运行", or empty.
std::string summary_error(const Json& rows);

void publish(const std::filesystem::path& account_root, Json& telemetry, double now);

}  // namespace harbrook::worker
