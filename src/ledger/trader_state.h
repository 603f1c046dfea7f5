#pragma once
// TraderState: every runtime field of one contract's trader, as plain data.
//
// The trader is one object in three layers (SymbolTrader over CycleLedger over
// ManualReconciliation); all three work on these fields, so they live at the
// root of the tree. Values are those a freshly constructed trader has before its
// plan is derived and its saved state is loaded.
//
// Ledger records (cycles, guards, manual history, inventory) are held as JSON so
// that a load followed by a save writes them back exactly as they were read.
//
// A trader is used by one thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook {

struct TraderState {
  // Identity.
  std::string symbol;

  // Contract record stored by the startup gate; null while absent.
  Json instrument;
  std::optional<double> confirmed_leverage;

  // Configuration: the active one, the whole newer one waiting for the cycle to
  // end (null = none), and the signature of the active one.
  Json config;
  Json pending_config;
  std::string config_signature;

  // Plan derived from the active configuration.
  std::vector<double> multipliers;
  std::vector<double> intervals;
  double tp_ratio = 0.003;

  // Thresholds derived from the active configuration.
  double sjjg = 9800;
  int jgjd = 3;
  double kdjgd = 0.002;
  double kdjgu = 99999;
  double zsd = 0;
  double zsk = 0;
  double cwsx = 0;
  bool entrading = true;

  // Direction.
  std::string default_trade_mode = "long";
  std::string trade_mode = "long";
  std::string position_side = "long";
  std::optional<double> last_observed_price;

  // Position of the active cycle. layer_sizes: null = planned sizes, else an
  // array of exact layer quantities.
  bool in_position = false;
  int layer_idx = -1;
  Json layer_sizes;
  std::vector<double> fill_prices;
  std::vector<double> layer_highs;
  double sleep_until = 0;

  // Combined take-profit order; both ids empty = none.
  std::string pending_exit_order_id;
  std::string pending_exit_cl_ord_id;
  std::optional<double> pending_exit_px;
  double pending_exit_sz = 0;
  double pending_exit_created_at = 0;
  double pending_exit_filled = 0;  // memory only: filled part at the last query

  // Risk locks.
  bool stop_block_long = false;
  bool stop_block_short = false;
  bool stop_trade_blocked = false;

  // Ledger records.
  Json parked_cycles = Json::array();
  Json completed_cycles = Json::array();
  Json execution_guard;
  Json manual_reduction_guard;
  Json manual_adjustments = Json::array();
  Json manual_fill_ids = Json::array();
  std::int64_t manual_reconcile_after_ms = 0;
  Json external_inventory;

  // Status.
  double last_price = 0;
  std::string last_error;
  std::string ai_entry_reason;
  // The contract's position rows as the last position check read them from
  // the exchange (null: none read since it was last cleared) and when (epoch
  // seconds); memory only. The worker shows them beside a contract that a
  // check stopped, so that the figures shown are those the check compared.
  Json checked_positions;
  double checked_positions_at = 0;
};

}  // namespace harbrook
