// Before a start: the read-only preflight that shows, per contract, the older
// positions and orders on the exchange that no strategy state accounts for,
// and their explicit enrolment as separate inventory. Neither route starts the
// worker, and neither places, amends or cancels an order.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "console/account_files.h"
#include "console/console_app.h"
#include "console/routes/routes.h"
#include "console/startup_reviews.h"
#include "core/contract_id.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "exchange/exchange_api.h"
#include "ledger/conditional_orders.h"
#include "ledger/external_inventory.h"
#include "ledger/prepare_external_inventory.h"
#include "monitor/credentials.h"

namespace harbrook::console {
namespace {

constexpr const char* kUnreadable = "无法读取旧仓挂单，请等待连接恢复";
constexpr const char* kReviewStale = "检查结果已过期或账户状态变化，请重新检查";
constexpr size_t kPendingLimit = 100;
// A contract with a ledger whose exchange side shows a conditional order the
// ledger does not follow, while the strategy holds something there itself.
constexpr const char* kRenewalRefused =
    "该交易对已有旧仓隔离记录，且新策略仍有持仓或未完成的委托记录，不能重新登记；请在交易所撤销新增的条件委托后重新检查";

// The checks and reads the preflight and the enrolment share.
struct StartupContext {
  std::filesystem::path root;
  std::string mode;
  monitor::MonitorCredentials credentials;
  Json state;
};

StartupContext startup_context(RequestContext& context, const Json& mode_value) {
  App& app = context.app;
  if (mode_value != "demo" && mode_value != "live") throw ValidationError("请选择模拟盘或实盘");
  StartupContext out;
  out.mode = mode_value.get<std::string>();
  out.root = app.account_root(context);
  if (app.workers.alive(context.account_id) || worker_running(out.root)) {
    throw ConflictError("交易引擎已经运行或正在启动");
  }
  out.credentials = monitor::monitor_credentials(out.root, out.mode);
  if (!out.credentials.complete()) throw ValidationError("请先配置对应环境的 API 凭据");
  out.state = read_state_file(out.root, out.mode);
  return out;
}

const Json& member(const Json& record, const std::string& key) {
  static const Json null;
  if (!record.is_object()) return null;
  auto it = record.find(key);
  return it == record.end() ? null : *it;
}

bool holds_something(const Json& ledger) {
  const Json& positions = member(ledger, "positions");
  for (const char* side : {"long", "short"}) {
    if (quantity(member(positions, side)) != 0) return true;
  }
  return holds_value(member(ledger, "orders")) || holds_value(member(ledger, "algos"));
}

// The candidate ledger of one contract, or null when the exchange holds
// nothing there.
Json candidate(const std::string& symbol, const Json& positions, ExchangeApi& trade) {
  const Json orders = rows(trade.pending_orders(Json{{"instType", instrument_type(Json(symbol))}, {"instId", symbol}}));
  if (orders.size() >= kPendingLimit) throw ConflictError("该交易对委托快照不完整，无法登记旧仓");
  const Json ledger = capture(symbol, positions, orders, conditional::pending(trade, symbol));
  return holds_something(ledger) ? ledger : Json();
}

// What a review is checked against: the configuration's signature, the state
// file's and the monitor credentials' fingerprint, as read now.
struct Basis {
  std::string config, state, credentials;
  bool operator==(const Basis&) const = default;
};

Basis basis_of(const StartupContext& start, const Json& config) {
  return Basis{signature(config), signature(start.state), monitor::fingerprint(start.credentials)};
}

// Both routes read the exchange without the mutation lock (the guard leaves it
// to them) and take it only to compare and write, checking again under it that
// no worker was started and nothing they read changed meanwhile.
Response preflight(RequestContext& context, StartupReviews& reviews) {
  App& app = context.app;
  const Json body = context.body();
  const StartupContext start = startup_context(context, body.value("mode", Json()));
  const Json config = read_config(start.root);
  const Basis basis = basis_of(start, config);
  const Json symbols = config.value("symbols", Json::object());
  if (!symbols.is_object() || symbols.empty()) throw ValidationError("请先新增交易对");

  const monitor::ExchangeClients clients = monitor::clients(start.credentials, start.mode);
  Json positions;
  try {
    positions = rows(clients.account->positions(Json::object()));
  } catch (const ValidationError&) {
    throw ConflictError(kUnreadable);
  } catch (const ExchangeError&) {
    throw ConflictError(kUnreadable);
  }

  Json candidates = Json::object();
  Json existing = Json::object();
  Json blocked = Json::object();
  std::vector<std::string> renewals;
  const Json& saved = member(start.state, "symbol_states");
  for (const auto& [symbol, ignored] : symbols.items()) {
    try {
      const Json& record = member(saved, symbol);
      const Json& ledger = member(record, "external_inventory");
      if (!ledger.is_null()) {
        existing[symbol] = member(ledger, "positions");
        // An enrolled contract that has since gained orders or conditional
        // orders the ledger does not follow: offered for a fresh enrolment
        // in place of its ledger while the strategy holds nothing there.
        const Json found = candidate(symbol, positions, *clients.trade);
        const UnfollowedExposure unfollowed = unfollowed_exposure(found, ledger);
        if (ledger_renewable(record) && unfollowed.any()) {
          candidates[symbol] = found;
          renewals.push_back(symbol);
        } else if (!unfollowed.algos.empty()) {
          blocked[symbol] = kRenewalRefused;
        }
        continue;
      }
      if (strategy_owns_exposure(record)) continue;
      Json found = candidate(symbol, positions, *clients.trade);
      if (!found.is_null()) candidates[symbol] = std::move(found);
    } catch (const std::exception& error) {
      blocked[symbol] = error.what();
    }
  }

  StartupReview review;
  review.account_id = context.account_id;
  review.mode = start.mode;
  review.config = basis.config;
  review.state = basis.state;
  review.credentials = basis.credentials;
  review.candidates = candidates;
  review.renewals = renewals;
  std::string token;
  {
    std::lock_guard mutation(app.mutation_lock());
    const StartupContext again = startup_context(context, body.value("mode", Json()));
    if (basis_of(again, read_config(again.root)) != basis) throw ConflictError(kReviewStale);
    token = reviews.add(std::move(review), app.now());
  }

  return json_answer(Json{{"token", token},
                          {"account_id", context.account_id},
                          {"mode", start.mode},
                          {"candidates", candidates},
                          {"renewals", renewals},
                          {"existing", existing},
                          {"blocked", blocked}});
}

Response prepare_external(RequestContext& context, StartupReviews& reviews) {
  App& app = context.app;
  const Json body = context.body();
  const StartupContext start = startup_context(context, body.value("mode", Json()));

  const Json token_value = body.value("token", Json());
  const std::string token = token_value.is_string() ? token_value.get<std::string>() : "";
  const std::optional<StartupReview> review = token.empty() ? std::nullopt : reviews.find(token);
  const auto still_current = [&](const Basis& now) {
    return review && reviews.find(token) && review->account_id == context.account_id && review->mode == start.mode &&
           review->expires > app.now() && now == Basis{review->config, review->state, review->credentials};
  };
  if (!still_current(basis_of(start, read_config(start.root)))) throw ConflictError(kReviewStale);
  if (body.value("preserve_external", Json()) != Json(true)) {
    throw ValidationError("请明确选择保留旧仓旧单，另开新轮次");
  }
  if (!review->candidates.is_object() || review->candidates.empty()) throw ValidationError("没有待登记的旧仓旧单");

  std::vector<std::string> contracts;
  for (const auto& [symbol, ignored] : review->candidates.items()) contracts.push_back(symbol);
  EnrolmentOptions options;
  options.expected = review->candidates;
  options.renewals = review->renewals;
  // The enrolment holds the worker lock throughout, so no worker can start;
  // under the mutation lock the review must still match the configuration,
  // the state file and the credentials before the state file is written.
  options.commit_section = [&](const std::function<void()>& commit) {
    std::lock_guard mutation(app.mutation_lock());
    Basis now{signature(read_config(start.root)), signature(read_state_file(start.root, start.mode)),
              monitor::fingerprint(monitor::monitor_credentials(start.root, start.mode))};
    if (!still_current(now)) throw ConflictError(kReviewStale);
    commit();
    reviews.remove(token);
  };
  Json result;
  {
    const monitor::ExchangeClients clients = monitor::clients(start.credentials, start.mode);
    result = prepare_many(start.root, contracts, start.mode, *clients.account, *clients.trade, options);
  }
  std::lock_guard mutation(app.mutation_lock());
  Json detail{{"mode", start.mode}, {"symbols", contracts}, {"backup", result.value("backup", Json())}};
  if (!review->renewals.empty()) detail["renewed"] = review->renewals;
  app.audit(context, "保留旧仓旧单并单独记账", "", detail);
  return json_answer(
      Json{{"ok", true}, {"engine_started", false}, {"message", "旧仓旧单已单独登记；交易引擎尚未启动"}});
}

}  // namespace

void install_preflight_routes(App& app) {
  auto reviews = std::make_shared<StartupReviews>();
  Router& router = app.router();
  Route review_route{"POST", "/api/engine/preflight", "engine_preflight",
                     [reviews](RequestContext& context) { return preflight(context, *reviews); }};
  review_route.handler_takes_mutation_lock = true;
  router.add(std::move(review_route));
  Route enrol_route{"POST", "/api/engine/prepare-external", "engine_prepare_external",
                    [reviews](RequestContext& context) { return prepare_external(context, *reviews); }};
  enrol_route.handler_takes_mutation_lock = true;
  router.add(std::move(enrol_route));
}

}  // namespace harbrook::console
