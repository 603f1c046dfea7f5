#pragma once
// runtime/commands.json as the console's risk-lock release wrote it (kept
// unchanged from a run of POST /api/symbols/BTC-USDT-SWAP/unlock, twice, while
// engine "e1" ran). Tests take its commands and readdress them.

#include "core/json.h"

namespace harbrook::testing {

inline constexpr const char* kConsoleCommandsJson = R"([
  {
    "id": "7211ad11d74c40196c753d52",
    "symbol": "BTC-USDT-SWAP",
    "at": 1800000000.0,
    "engine_id": "e1"
  },
  {
    "id": "54d85a8132d1209a057b4aeb",
    "symbol": "BTC-USDT-SWAP",
    "at": 1800000000.0,
    "engine_id": "e1"
  }
]
)";

inline Json console_commands() { return parse_json(kConsoleCommandsJson); }

}  // namespace harbrook::testing
