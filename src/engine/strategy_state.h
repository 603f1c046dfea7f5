#pragma once
// The strategy state file (orvo_state.json / orvo_state_demo.json): one JSON
// document whose `symbol_states` maps each contract to its 36-member record;
// other top-level members are kept as they were read.
//
//  _load_runtime_state  the whole document; a missing file is an empty object.
//                       An unreadable or malformed file logs "读取运行状态失败: ..."
//                       to the error log and raises.
//  _save_runtime_state  atomic replacement of the whole document; a failure logs
//                       "保存运行状态失败: ..." to the error log and raises, leaving
//                       the previous file intact.
//
// A trader's save is a read-modify-write of the whole document without a file
// lock: only the worker's single trading thread writes while it runs. It goes
// through the process's memo of the file (state_file_memo.h), which reads the
// file again only when it is no longer the one this process wrote, and splices
// the saving contract's record into the kept document text.
//
// The trader's own load and save (SymbolTrader::_load_strategy_state and
// _save_strategy_state) live in strategy_state.cpp beside these.

#include <filesystem>

#include "core/json.h"
#include "engine/engine_context.h"

namespace harbrook {

inline constexpr const char* kCycleStateInvalid = "轮次状态文件格式无效";

Json _load_runtime_state(const EngineContext& context);
void _save_runtime_state(const EngineContext& context, const Json& document);

// The state file path of a mode in an account root.
std::filesystem::path state_file_for_mode(const std::filesystem::path& account_root, const std::string& mode);

}  // namespace harbrook
