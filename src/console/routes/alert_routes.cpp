// Alert channels of the admin console: listing with the delivery log, adding,
// changing, removing and testing a channel, and the console link that alerts
// carry. Every change is audited; secrets are never answered or audited.
//
// Also builds the console's alert service: the watcher follows every trading
// account in the account list and reads the account monitor's stored state.

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "alerts/service.h"
#include "console/console_app.h"
#include "console/routes/routes.h"
#include "core/errors.h"
#include "monitor/monitor.h"
#include "monitor/store.h"

namespace harbrook::console {
namespace {

constexpr const char* kNoAlertsMessage = "告警服务未启用";

alerts::Service& service(App& app) {
  if (!app.alerts) throw ConflictError(kNoAlertsMessage);
  return *app.alerts;
}

// Names of the members a request set, for the audit; never their values.
Json given_fields(const Json& body) {
  Json fields = Json::array();
  for (const char* key : {"name", "enabled", "events", "url", "token", "chat_id", "secret", "clear_secret"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (it->is_string() && it->get<std::string>().empty()) continue;
    fields.push_back(key);
  }
  return fields;
}

Json kinds_listing() {
  Json kinds = Json::array();
  const auto defaults = alerts::default_events();
  for (alerts::EventKind kind : alerts::all_kinds()) {
    const bool on = std::find(defaults.begin(), defaults.end(), kind) != defaults.end();
    kinds.push_back(Json{{"token", alerts::kind_token(kind)}, {"title", alerts::kind_title(kind)}, {"default", on}});
  }
  return kinds;
}

std::string console_origin(const RequestContext& context) {
  const char* secure = std::getenv("COOKIE_SECURE");
  const bool https = secure != nullptr && to_lower(secure) == "true";
  const std::string host = context.request.header("Host");
  return host.empty() ? "" : std::string(https ? "https://" : "http://") + host + "/";
}

Response listing(RequestContext& context) {
  alerts::Service& alerts = service(context.app);
  Json answer = alerts.channels().listing();
  answer["kinds"] = kinds_listing();
  answer["deliveries"] = alerts.dispatcher().log();
  return json_answer(answer);
}

Response create_channel(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  std::lock_guard mutation(app.mutation_lock());
  alerts::ChannelStore& store = service(app).channels();
  Json view = store.create(body, app.now());
  if (store.console_url().empty()) {
    const std::string origin = console_origin(context);
    if (!origin.empty()) store.save_settings(Json{{"console_url", origin}});
  }
  app.audit(context, "新增告警通道", "",
            Json{{"id", view["id"]}, {"kind", view["kind"]}, {"name", view["name"]}, {"fields", given_fields(body)}});
  return json_answer(Json{{"ok", true}, {"channel", view}});
}

Response update_channel(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  std::lock_guard mutation(app.mutation_lock());
  Json view = service(app).channels().update(context.param("id"), body, app.now());
  app.audit(context, "修改告警通道", "",
            Json{{"id", view["id"]}, {"kind", view["kind"]}, {"name", view["name"]}, {"fields", given_fields(body)}});
  return json_answer(Json{{"ok", true}, {"channel", view}});
}

Response delete_channel(RequestContext& context) {
  App& app = context.app;
  std::lock_guard mutation(app.mutation_lock());
  const std::string id = context.param("id");
  alerts::ChannelStore& store = service(app).channels();
  const auto channel = store.channel(id);
  store.remove(id);
  app.audit(context, "删除告警通道", "",
            Json{{"id", id}, {"name", channel ? channel->name : ""},
                 {"kind", channel ? alerts::channel_token(channel->kind) : ""}});
  return json_answer(Json{{"ok", true}});
}

Response test_channel(RequestContext& context) {
  App& app = context.app;
  std::lock_guard mutation(app.mutation_lock());
  alerts::Service& alerts = service(app);
  const std::string id = context.param("id");
  const auto channel = alerts.channels().channel(id);
  if (!channel) throw ValidationError("告警通道不存在，请刷新页面");
  alerts::AlertEvent event;
  event.kind = alerts::EventKind::kTest;
  event.account_id = context.account_id;
  event.account_name = context.account.value("name", std::string());
  event.error = "这是一条测试告警，收到即表示通道配置正确";
  event.at = app.now();
  if (!alerts.dispatcher().submit_test(id, event)) throw ConflictError("告警队列已满，请稍后重试");
  app.audit(context, "发送测试告警", "",
            Json{{"id", id}, {"kind", alerts::channel_token(channel->kind)}, {"name", channel->name}});
  return json_answer(Json{{"ok", true}, {"message", "测试告警已加入发送队列，结果见下方发送记录"}});
}

Response save_settings(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  std::lock_guard mutation(app.mutation_lock());
  Json settings = service(app).channels().save_settings(body);
  app.audit(context, "修改告警设置", "", settings);
  return json_answer(Json{{"ok", true}, {"settings", settings}});
}

// The account monitor's reads of one root, for each mode it watches: a
// section whose last read failed counts as failing.
std::vector<alerts::MonitorReading> monitor_readings(monitor::Monitor& monitor, const std::filesystem::path& root) {
  std::vector<alerts::MonitorReading> readings;
  Json modes;
  try {
    modes = monitor.watched_modes(root);
  } catch (const std::exception&) {
    return readings;
  }
  if (!modes.is_array()) return readings;
  for (const Json& mode : modes) {
    if (mode != "live" && mode != "demo") continue;
    const Json overview = monitor.overview(root, mode.get<std::string>());
    if (!overview.value("configured", false)) continue;
    alerts::MonitorReading reading;
    reading.mode = mode.get<std::string>();
    for (const auto& [name, section] : overview["sections"].items()) {
      if (section.contains("error") && section["error"].is_string() && !section["error"].get<std::string>().empty()) {
        reading.failing = true;
        reading.error = section["error"].get<std::string>();
        break;
      }
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

}  // namespace

void install_alert_service(const std::shared_ptr<App>& app) {
  if (app->is_operator()) return;
  std::weak_ptr<App> weak = app;
  alerts::WatcherOptions watcher;
  watcher.accounts = [weak] {
    std::vector<alerts::WatchedAccount> accounts;
    auto strong = weak.lock();
    if (!strong) return accounts;
    Json rows;
    {
      auto db = strong->db();
      rows = account_rows(*db);
    }
    for (const Json& row : rows) {
      try {
        const std::string id = row.value("id", std::string());
        accounts.push_back({id, row.value("name", std::string()), strong->resolve_root(id)});
      } catch (const ValidationError&) {
        // A malformed row names no directory.
      }
    }
    return accounts;
  };
  watcher.monitor = [weak](const std::filesystem::path& root) {
    auto strong = weak.lock();
    std::shared_ptr<monitor::Monitor> monitor = strong ? strong->account_monitor : nullptr;
    return monitor ? monitor_readings(*monitor, root) : std::vector<alerts::MonitorReading>{};
  };
  watcher.now = [weak] {
    auto strong = weak.lock();
    return strong ? strong->now() : wall_clock_now();
  };
  app->alerts = std::make_shared<alerts::Service>(app->data_dir(), std::move(watcher));
}

void install_alert_routes(App& app) {
  if (app.is_operator()) return;
  Router& router = app.router();
  router.add("GET", "/api/alerts", "alerts", listing);
  router.add("POST", "/api/alerts/channels", "create_alert_channel", create_channel);
  router.add("PUT", "/api/alerts/channels/<id>", "update_alert_channel", update_channel);
  router.add("DELETE", "/api/alerts/channels/<id>", "delete_alert_channel", delete_channel);
  router.add("POST", "/api/alerts/channels/<id>/test", "test_alert_channel", test_channel);
  router.add("PUT", "/api/alerts/settings", "alert_settings", save_settings);
}

}  // namespace harbrook::console
