#pragma once
// Contract identifiers (instId) the strategy accepts: linear USDT/USDC swaps,
// linear dated futures and USD X-Perps, always upper case, matched whole.
//
//  instrument_type(id)   "SWAP" or "FUTURES"; ValidationError otherwise
//  contract_types(ids)   the distinct types of an array of ids (or of an object's
//                        keys), sorted ("FUTURES" before "SWAP")
//  contract_family(id)   a FUTURES id without its last "-" and date digits

#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook {

std::string instrument_type(const Json& inst_id);
std::vector<std::string> contract_types(const Json& inst_ids);
std::string contract_family(const std::string& inst_id);

}  // namespace harbrook
