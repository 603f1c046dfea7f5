#include "analysis/entry_gate.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "analysis/snapshot.h"
#include "analysis/source.h"
#include "analysis/timestamp.h"

namespace harbrook::analysis {
namespace {

constexpr double kTickerMaxAge = 300;
constexpr double kTickerFutureSlack = 60;

bool follows_analysis(const Json& config) {
  if (!config.is_object()) return false;
  const auto source = config.find("analysis_source");
  return source != config.end() && source->is_string() && source->get<std::string>() == "ai";
}

std::string check(const Source& source, const std::string& inst_id, const Json& config, const std::string& side,
                  double price) {
  const Json snapshot = source.get();
  const Json analysis = recommendation(snapshot, inst_id);
  if (analysis.contains("martingale")) {
    const Json& theirs = analysis["martingale"]["n"];
    const Json& ours = config.at("martingale").at("n");
    if (!ours.is_number() || ours.get<double>() != theirs.get<double>()) {
      return "AI 分析层数与当前配置不一致，暂停新开和加仓";
    }
  }
  const Json& detail = snapshot.at("details").at(inst_id);
  if (!detail.is_object()) return "AI 行情详情无效";
  static const Json kNull;
  const auto ticker = detail.find("tickerAt");
  const double ticker_at = timestamp(ticker == detail.end() ? kNull : *ticker);
  const double now = source.clock().wall();
  if (ticker_at < now - kTickerMaxAge || ticker_at > now + kTickerFutureSlack) return "AI 行情已过期";
  // A price that is not a positive number sits on neither side of anything.
  if (!std::isfinite(price) || price <= 0) return kGateUnavailable;
  const Json& midpoint = config.contains("ai_midpoint") ? config["ai_midpoint"] : analysis["ai_midpoint"];
  if (midpoint_direction(price, midpoint, side) != side) return "价格方向与 AI 中线不一致";
  return "";
}

}  // namespace

std::string entry_permission(const Source& source, const std::string& inst_id, const Json& symbol_config,
                             const std::string& side, double price) {
  if (!follows_analysis(symbol_config)) return "";
  try {
    return check(source, inst_id, symbol_config, side, price);
  } catch (const std::exception&) {
    return kGateUnavailable;
  }
}

}  // namespace harbrook::analysis
