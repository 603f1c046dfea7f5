#include "engine/error_kind.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "exchange/exchange_api.h"
#include "exchange/leverage_control.h"

namespace harbrook {

std::string error_kind(const std::exception& error) {
  if (const auto* exchange = dynamic_cast<const ExchangeError*>(&error)) {
    return std::string("exchange ") + exchange->kind_name();
  }
  if (dynamic_cast<const BusyError*>(&error)) return "busy";
  if (dynamic_cast<const ConflictError*>(&error)) return "refused";
  if (dynamic_cast<const ValidationError*>(&error)) return "invalid value";
  if (dynamic_cast<const JsonError*>(&error)) return "bad document";
  if (dynamic_cast<const LeverageError*>(&error)) return "leverage";
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "bad data";
  return "internal error";
}

}  // namespace harbrook
