// Collecting one scope: every due section read in order, stored after each
// read, and a history sample after every stored positions section.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "monitor/history.h"
#include "monitor/monitor_state.h"
#include "monitor/reading.h"
#include "monitor/sections.h"
#include "monitor/store.h"

namespace harbrook::monitor {
namespace {

constexpr double kSampleFreshSeconds = 60;

ExchangeApi& client_for(ExchangeClients& clients, ClientRole role) {
  switch (role) {
    case ClientRole::kAccount: return *clients.account;
    case ClientRole::kTrade: return *clients.trade;
    case ClientRole::kFunding: return *clients.funding;
  }
  return *clients.account;
}

bool due(const Json& stored, const SectionKind& kind, double now) {
  if (!stored.is_object()) return true;
  auto attempted = stored.find("attempted_at");
  if (attempted == stored.end() || !attempted->is_number()) return true;
  return now - attempted->get<double>() >= kind.refresh_seconds();
}

// What the positions rows say about trading: contract, side, size and average
// price of every open position, in a fixed order. Marks move with fills only,
// not with prices; null when the section was never read.
Json position_marks(const Json& section) {
  if (!section.is_object() || !section.contains("updated_at")) return Json();
  std::vector<std::string> marks;
  for (const Json& row : section.value("rows", Json::array())) {
    if (!row.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = row.find(key);
      if (it == row.end()) return std::string();
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const auto size = Decimal::parse(text("pos"));
    if (size && size->is_zero()) continue;
    marks.push_back(text("instId") + "|" + text("posSide") + "|" + text("pos") + "|" + text("avgPx"));
  }
  std::sort(marks.begin(), marks.end());
  return Json(marks);
}

bool fresh_without_error(const Json& sections, const char* name, double now) {
  auto it = sections.find(name);
  if (it == sections.end() || !it->is_object()) return false;
  auto error = it->find("error");
  if (error != it->end() && !error->is_null()) return false;
  auto updated = it->find("updated_at");
  return updated != it->end() && updated->is_number() && now - updated->get<double>() <= kSampleFreshSeconds;
}

// Equity and exposure of this moment, when both balance and positions were
// read without error in the last minute and every figure is known.
void take_sample(const std::filesystem::path& location, const Json& sections, double now) {
  if (!fresh_without_error(sections, "balance", now) || !fresh_without_error(sections, "positions", now)) return;
  const Json& balance_rows = sections["balance"].value("rows", Json::array());
  if (!balance_rows.is_array() || balance_rows.empty() || !balance_rows[0].is_object()) return;
  const Json& total = balance_rows[0].value("totalEq", Json());
  if (!total.is_string() && !total.is_number()) return;
  auto equity = Decimal::parse(total.is_string() ? total.get<std::string>() : number_text(total));
  if (!equity || !std::isfinite(equity->to_double())) return;
  auto held = exposure(sections["positions"].value("rows", Json::array()));
  if (!held) return;
  add_sample(history_database(location), now, equity->to_double(), *held);
}

}  // namespace

void collect(Monitor::State& state, const Scope& scope) {
  const std::filesystem::path root(scope.first);
  const std::string& mode = scope.second;
  const MonitorCredentials credentials = monitor_credentials(root, mode);
  if (!credentials.complete()) return;
  const std::string print = fingerprint(credentials);
  const std::filesystem::path location = monitor_location(root, mode, print);
  Json snapshot;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (state.dropped(scope.first)) return;
    create_location(location);
    snapshot = *state.files.snapshot(location, state.options.report);
  }
  ExchangeClients clients = state.options.clients(credentials, mode);
  const int64_t cutoff = static_cast<int64_t>((state.now() - kRetentionSeconds) * 1000);
  const Decimal cutoff_ms(static_cast<long>(cutoff));
  // Positions that changed since the last read mean fills: the bills, fills
  // and closed positions they made are read in this collection, not only when
  // their own refresh interval has passed.
  const Json marks_before =
      snapshot.contains("sections") ? position_marks(snapshot["sections"].value("positions", Json())) : Json();
  bool traded = false;

  for (const SectionKind& kind : section_kinds()) {
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      if (state.dropped(scope.first)) return;
    }
    Json& sections = snapshot["sections"];
    const Json stored = sections.contains(kind.name) ? sections[kind.name] : Json();
    if (!due(stored, kind, state.now()) && !(traded && kind.windowed())) continue;

    Json record = stored.is_object() ? stored : Json{{"rows", Json::array()}};
    record["attempted_at"] = state.now();
    try {
      ReadResult result = read_section(kind, client_for(clients, kind.client), cutoff_ms, state.options.pause);
      record["rows"] = std::move(result.rows);
      record["updated_at"] = state.now();
      record["error"] = nullptr;
      record["incomplete"] = result.incomplete;
      record["window_start"] = kind.windowed() ? Json(cutoff) : Json();
      if (std::string_view(kind.name) == "positions" && !marks_before.is_null()) {
        traded = position_marks(record) != marks_before;
      }
    } catch (const ReadFailure& failure) {
      record["error"] = failure.what();
    } catch (const std::exception&) {
      record["error"] = kReadTimeoutMessage;
    }

    // Figures read with credentials that have since been replaced belong to
    // no store: the new credentials start their own.
    try {
      if (fingerprint(monitor_credentials(root, mode)) != print) return;
    } catch (const std::exception&) {
      return;
    }

    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      if (state.dropped(scope.first)) return;
      sections[kind.name] = std::move(record);
      write_snapshot(location, snapshot);
      state.files.wrote_snapshot(location, snapshot);
      if (std::string_view(kind.name) == "positions") {
        try {
          take_sample(location, sections, state.now());
        } catch (const std::exception&) {
          // The history misses one point; the sections stay collected.
        }
      }
    }
    state.options.pause(kPauseSeconds);
  }
}

}  // namespace harbrook::monitor
