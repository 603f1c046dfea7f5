// Direction switching: the price range (kdjgd/kdjgu) crossed between two
// passes, or the side of the analysis midpoint the price is on.

#include <system_error>

#include <nlohmann/json.hpp>

#include "analysis/snapshot.h"
#include "analysis/source.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "engine/symbol_trader.h"

namespace harbrook {
namespace {

constexpr const char* kMidpointUnavailable = "AI 中线暂不可用，保留当前方向并暂停新开；已有仓位继续管理";

// Only the exact string "ai" selects the midpoint; an absent member or another type means range
// mode.
bool follows_analysis(const Json& config) {
  if (!config.is_object()) return false;
  const auto it = config.find("analysis_source");
  return it != config.end() && it->is_string() && it->get<std::string>() == "ai";
}

std::string value_text(const Json& value) {
  if (value.is_number()) return number_text(value);
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

void SymbolTrader::_refresh_trade_mode(double price) {
  // The earlier price is taken before it is overwritten, because a crossing needs both ends of the
  // step.
  const std::optional<double> previous = last_observed_price;
  last_observed_price = price;
  // A waiting configuration already decides between midpoint and range mode during an open cycle,
  // although the thresholds used below are still those in force.
  const Json& deciding = pending_config.is_null() ? config : pending_config;

  if (follows_analysis(deciding)) {
    Json midpoint;
    std::string direction;
    try {
      // A midpoint set in the configuration takes precedence; the analysis source is opened only
      // without one.
      if (deciding.contains("ai_midpoint") && !deciding["ai_midpoint"].is_null()) {
        midpoint = deciding["ai_midpoint"];
      } else {
        const analysis::Source source(analysis::installation_data_dir());
        midpoint = analysis::recommendation(source.get(), symbol).at("ai_midpoint");
      }
      direction = analysis::midpoint_direction(price, midpoint, trade_mode);
    } catch (const ValidationError&) {
      // Each handler here records the reason and returns before any switch or save, so trade_mode
      // stays as it was. Other exception types reach the caller.
      ai_entry_reason = kMidpointUnavailable;
      return;
    } catch (const ConflictError&) {  // the cache lock is busy
      ai_entry_reason = kMidpointUnavailable;
      return;
    } catch (const JsonError&) {
      ai_entry_reason = kMidpointUnavailable;
      return;
    } catch (const std::system_error&) {  // file I/O, filesystem errors
      ai_entry_reason = kMidpointUnavailable;
      return;
    }
    if (direction != trade_mode) {
      _set_trade_mode(direction, price, "AI 中线 " + value_text(midpoint));
    } else {
      _save_strategy_state();
    }
    return;
  }

  // Range mode: only a crossing between two passes switches; touching the
  // threshold counts, staying beyond it does not.
  if (!previous) {
    // The first pass, or the first after the thresholds changed, has no earlier price to compare
    // and only records this one.
    _save_strategy_state();
    return;
  }
  // With kdjgu at 100, a move from 99 to 100 switches to short, while 100 to 105 does not, because
  // the earlier price was not below the limit. The lower limit mirrors this towards long.
  if (*previous < kdjgu && kdjgu <= price) {
    _set_trade_mode("short", price, "触碰 kdjgu");
  } else if (*previous > kdjgd && kdjgd >= price) {
    _set_trade_mode("long", price, "触碰 kdjgd");
  } else {
    _save_strategy_state();
  }
}

void SymbolTrader::_set_trade_mode(const std::string& direction, double price, const std::string& reason) {
  if ((direction != "long" && direction != "short") || direction == trade_mode) return;
  const std::string old = trade_mode;
  trade_mode = direction;
  // An open position keeps the side it was opened on; only a flat trader's position_side follows
  // the new direction.
  if (!in_position) position_side = direction;
  // Saved before logging, so a failed save raises and no switch is logged.
  _save_strategy_state();
  log_info(*context_.logs.main, symbol + " 区间方向切换: " + old + "->" + direction + ", price=" + number_text(price) +
                                    ", reason=" + reason + ", kdjgd=" + number_text(kdjgd) +
                                    ", kdjgu=" + number_text(kdjgu));
}

}  // namespace harbrook
