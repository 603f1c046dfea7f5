// The account details of the current trading account and their CSV export,
// both read from what the account monitor stored; neither waits for the
// exchange.
//
//   GET /api/details          ?mode=live|demo&days=7|30|90
//   GET /api/details/export   the same plus kind=bills|daily

#include <nlohmann/json.hpp>
#include <optional>

#include "console/console_app.h"
#include "console/routes/routes.h"
#include "core/errors.h"
#include "monitor/export.h"
#include "monitor/monitor.h"

namespace harbrook::console {
namespace {

constexpr const char* kDetailsQueryMessage = "明细查询环境或时间范围无效";
constexpr const char* kExportKindMessage = "不支持的导出类型";

// The first value of a query field; nullopt when the field is absent (an empty
// value is a value).
std::optional<std::string> query_field(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.query_fields()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

struct DetailsQuery {
  std::string mode;
  int days = 30;
};

DetailsQuery details_query(const Request& request) {
  DetailsQuery query;
  query.mode = query_field(request, "mode").value_or("live");
  const std::string days = query_field(request, "days").value_or("30");
  if (query.mode != "live" && query.mode != "demo") throw ValidationError(kDetailsQueryMessage);
  if (days != "7" && days != "30" && days != "90") throw ValidationError(kDetailsQueryMessage);
  query.days = std::stoi(days);
  return query;
}

monitor::ExportKind export_kind(const Request& request) {
  const std::string kind = query_field(request, "kind").value_or("bills");
  if (kind == "bills") return monitor::ExportKind::kBills;
  if (kind == "daily") return monitor::ExportKind::kDaily;
  throw ValidationError(kExportKindMessage);
}

}  // namespace

void install_monitor_routes(App& app, AccountRootFunction account_root, AccountRootsFunction account_roots,
                            bool passive, const monitor::MonitorOptions& options) {
  std::shared_ptr<monitor::Monitor> monitor;
  if (passive) {
    monitor = std::make_shared<monitor::SnapshotReader>(options);
  } else {
    monitor = std::make_shared<monitor::Monitor>(options);
  }
  app.account_monitor = monitor;
  app.resume_monitor = [monitor, account_roots] { monitor::resume_watched(*monitor, account_roots()); };

  app.router().add("GET", "/api/details", "details", [monitor, account_root](RequestContext& context) {
    DetailsQuery query = details_query(context.request);
    const std::filesystem::path root = account_root(context);
    // The snapshot's text with the account, mode and days at its end.
    monitor::Monitor::DetailsText details = monitor->details_text(
        root, query.mode, query.days, Json{{"account_id", context.account_id}, {"mode", query.mode}, {"days", query.days}});
    if (details.configured) monitor->enable(root, query.mode);
    Response response;
    response.set_header("Content-Type", "application/json");
    response.body = std::move(details.text);
    response.body.push_back('\n');
    return response;
  });

  app.router().add("GET", "/api/details/export", "details_export", [monitor, account_root](RequestContext& context) {
    DetailsQuery query = details_query(context.request);
    monitor::ExportKind kind = export_kind(context.request);
    Json snapshot = monitor->snapshot(account_root(context), query.mode, query.days);
    Response response;
    response.body = monitor::export_csv(snapshot, kind);
    response.set_header("Content-Type", "text/csv; charset=utf-8");
    response.set_header("Content-Disposition", std::string("attachment; filename=\"") +
                                                   monitor::export_kind_name(kind) + "-" + context.account_id + "-" +
                                                   query.mode + "-" + std::to_string(query.days) + "d.csv\"");
    response.set_header("Cache-Control", "no-store");
    return response;
  });
}

}  // namespace harbrook::console
