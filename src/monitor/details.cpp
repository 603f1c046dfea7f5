// The details snapshot of a scope: stored sections with windowed rows cut to
// the period, daily results, the curve, and the moment's stale flags.

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "monitor/daily.h"
#include "monitor/local_time.h"
#include "monitor/monitor.h"
#include "monitor/monitor_state.h"
#include "monitor/reading.h"
#include "monitor/sections.h"
#include "monitor/store.h"

namespace harbrook::monitor {
namespace {

Json not_configured() {
  return Json{{"configured", false},
              {"sections", Json::object()},
              {"daily", Json::array()},
              {"curve", Json::array()},
              {"refreshing", false}};
}

std::shared_ptr<const DetailsBase> build_base(std::shared_ptr<const Json> snapshot, std::shared_ptr<const Json> curve,
                                              int64_t period_start) {
  auto base = std::make_shared<DetailsBase>();
  base->snapshot = std::move(snapshot);
  base->curve = std::move(curve);
  base->period_start = period_start;
  const Decimal period_start_ms(static_cast<long>(period_start * 1000));
  std::vector<const Json*> bills;
  for (const auto& [name, stored] : base->snapshot->at("sections").items()) {
    if (!stored.is_object()) continue;
    const SectionKind* kind = find_section(name);
    DetailsBase::Section section;
    section.name = name;
    section.stored = &stored;
    auto rows = stored.find("rows");
    section.cut = kind && kind->windowed() && rows != stored.end() && rows->is_array();
    if (section.cut) {
      section.kept.reserve(rows->size());
      for (const Json& row : *rows) {
        if (!(decimal_field(row, kind->time_key) < period_start_ms)) section.kept.push_back(&row);
      }
    }
    if (name == "bills") {
      // The daily results read the rows the answer shows.
      bills.clear();
      if (section.cut) {
        bills = section.kept;
      } else if (rows != stored.end() && rows->is_array()) {
        for (const Json& row : *rows) bills.push_back(&row);
      }
    }
    base->sections.push_back(std::move(section));
  }
  DailyResults daily = daily_pnl(bills);
  base->daily = std::move(daily.groups);
  base->excluded_bills = daily.excluded;
  return base;
}

struct Prepared {
  std::shared_ptr<const DetailsBase> base;
  bool refreshing = false;
  double now = 0;
};

Prepared prepare(Monitor::State& state, const std::filesystem::path& root, const std::string& mode, int days,
                 const MonitorCredentials& credentials) {
  auto [snapshot, refreshing] = stored_snapshot(state, root, mode, credentials);
  const double now = state.now();
  const int64_t period_start = period_start_seconds(now, days);
  const std::filesystem::path location = monitor_location(root, mode, fingerprint(credentials));
  auto curve = state.files.curve(history_database(location), period_start);
  auto base = state.details.get(location, days, snapshot, curve, period_start, [&] {
    return build_base(snapshot, curve, period_start);
  });
  return Prepared{std::move(base), refreshing, now};
}

double stale_limit(const std::string& name) {
  const SectionKind* kind = find_section(name);
  return kind ? kind->stale_seconds() : kPlainStaleSeconds;
}

}  // namespace

Json Monitor::snapshot(const std::filesystem::path& root, const std::string& mode, int days) {
  const MonitorCredentials credentials = monitor_credentials(root, mode);
  if (!credentials.complete()) return not_configured();
  const Prepared prepared = prepare(*state_, root, mode, days, credentials);
  const DetailsBase& base = *prepared.base;
  Json sections = base.sections_json();
  for (auto& [name, section] : sections.items()) section["stale"] = is_stale(section, prepared.now, stale_limit(name));
  return Json{{"configured", true},
              {"sections", std::move(sections)},
              {"daily", base.daily},
              {"curve", *base.curve},
              {"excluded_bills", base.excluded_bills},
              {"refreshing", prepared.refreshing},
              {"server_time", prepared.now},
              {"period_start", base.period_start * 1000},
              {"timezone", kTimezoneName}};
}

Monitor::DetailsText Monitor::details_text(const std::filesystem::path& root, const std::string& mode, int days,
                                           const Json& extra) {
  const MonitorCredentials credentials = monitor_credentials(root, mode);
  if (!credentials.complete()) {
    Json answer = not_configured();
    for (const auto& [key, value] : extra.items()) answer[key] = value;
    return DetailsText{false, answer_text(answer)};
  }
  const Prepared prepared = prepare(*state_, root, mode, days, credentials);
  const DetailsBase& base = *prepared.base;
  std::string flags;
  for (const DetailsBase::Section& section : base.sections) {
    flags += is_stale(*section.stored, prepared.now, stale_limit(section.name)) ? '1' : '0';
  }
  // The members in the order snapshot() gives them, then `extra`.
  std::string text = "{\"configured\":true,\"sections\":";
  text += base.sections_text(flags);
  text += ",\"daily\":" + answer_text(base.daily);
  text += ",\"curve\":" + answer_text(*base.curve);
  text += ",\"excluded_bills\":" + std::to_string(base.excluded_bills);
  text += prepared.refreshing ? ",\"refreshing\":true" : ",\"refreshing\":false";
  text += ",\"server_time\":" + answer_text(Json(prepared.now));
  text += ",\"period_start\":" + std::to_string(base.period_start * 1000);
  text += ",\"timezone\":" + answer_text(Json(kTimezoneName));
  for (const auto& [key, value] : extra.items()) {
    if (key == "configured" || key == "sections" || key == "daily" || key == "curve" || key == "excluded_bills" ||
        key == "refreshing" || key == "server_time" || key == "period_start" || key == "timezone") {
      continue;  // the snapshot's own members are not replaced
    }
    text += ',' + answer_text(Json(key)) + ':' + answer_text(value);
  }
  text += '}';
  return DetailsText{true, std::move(text)};
}

}  // namespace harbrook::monitor
