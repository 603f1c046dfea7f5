#pragma once
// error_kind: the short name of an error's kind, shown inside the trader's
// user-facing failure texts ("交易执行失败: {kind}，请检查错误日志",
// "行情获取失败: {kind}") so that an operator can tell an order the exchange
// refused from a bad value or a call that got no answer, while the full error
// goes to the error log only.
//
//   ConflictError (refused order, failed check)   "refused"
//   BusyError                                      "busy"
//   ValidationError                                "invalid value"
//   JsonError                                      "bad document"
//   ExchangeError                                  "exchange <its kind>" (timeout, connection error, bad response)
//   LeverageError                                  "leverage"
//   JSON library errors                            "bad data"
//   anything else                                  "internal error"

#include <exception>
#include <string>

namespace harbrook {

std::string error_kind(const std::exception& error);

}  // namespace harbrook
