#pragma once
// The strategy configuration document (orvo.json) and its validation.
//
// Every function raises ValidationError with the user-facing message of the
// first rule broken; nothing here repairs or writes a document.
//
//  field_table()              the numeric fields as [key, label, min, max, kind] rows
//  default_symbol_config()    configuration handed to the console for new contracts
//  symbol_leverage(cfg)       leverage of a contract (10 when absent)
//  validate_symbol(cfg)       one per-contract configuration
//  validate_config(doc)       the whole document
//  warnings_for(doc)          [{symbol, message}] advisories; REQUIRES: validate_config(doc)

#include "core/json.h"

namespace harbrook {

const Json& field_table();
Json default_symbol_config();

double symbol_leverage(const Json& symbol_config);
void validate_symbol(const Json& symbol_config);
void validate_config(const Json& document);
Json warnings_for(const Json& document);

}  // namespace harbrook
