// Trading accounts: the list with each account's figures, add (optionally from
// another account's configuration), rename, delete of the label, and the switch
// of the primary account.
//
// Every read-modify-write of trading_accounts or app_settings is one immediate
// transaction under the mutation lock, so two consoles on one data directory
// cannot both add the 33rd account or take one label; the revision a client saw
// makes rename and delete compare-and-swap, `previous_primary_id` the switch.

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/account_files.h"
#include "console/account_overview.h"
#include "console/account_summary.h"
#include "console/console_app.h"
#include "console/labels.h"
#include "console/routes/routes.h"
#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/random.h"
#include "monitor/monitor.h"

namespace harbrook::console {
namespace {

constexpr int64_t kMaxAccounts = 32;
constexpr size_t kMaxNameChars = 32;
constexpr size_t kMaxNoteChars = 200;
constexpr const char* kReadFailure = "账户数据读取异常，请检查该账户配置与日志";

// ---- labels -----------------------------------------------------------------

struct Label {
  std::string name;
  std::string note;
};

// The label and note of an add or rename, trimmed.
Label checked_label(const Json& body) {
  const Json name = body.value("name", Json());
  if (!name.is_string()) throw ValidationError("账户标签应为 1 至 32 个字符");
  const TrimmedText label = trim_label(name.get<std::string>());
  if (label.chars < 1 || label.chars > kMaxNameChars) throw ValidationError("账户标签应为 1 至 32 个字符");
  const Json note_value = body.contains("note") ? body["note"] : Json("");
  if (!note_value.is_string()) throw ValidationError("账户备注最多 200 个字符");
  const TrimmedText note = trim_label(note_value.get<std::string>());
  if (note.chars > kMaxNoteChars) throw ValidationError("账户备注最多 200 个字符");
  if (label.has_control || note.has_control) throw ValidationError("账户标签和备注不能包含控制字符");
  return Label{label.text, note.text};
}

// ---- store ------------------------------------------------------------------

bool label_taken(Connection& db, const std::string& name, const std::string& except_id) {
  // The column's NOCASE collation makes the comparison blind to letter case.
  Statement taken(db, "SELECT 1 FROM trading_accounts WHERE name = ? AND id <> ?");
  taken.bind(1, name).bind(2, except_id);
  return taken.step();
}

// An audit row written inside the caller's transaction.
void insert_audit(App& app, Connection& db, const std::string& user, const std::string& account_id,
                  const std::string& action, const Json& detail) {
  const std::string label = app.is_operator() ? kOperatorPrefix + action : action;
  Statement insert(db, "INSERT INTO audit (at, user, action, symbol, detail, account_id) VALUES (?, ?, ?, '', ?, ?)");
  insert.bind(1, app.now()).bind(2, user).bind(3, label).bind(4, inline_json(detail)).bind(5, account_id).run();
}

void make_private_directory(const std::filesystem::path& path) {
  if (!std::filesystem::create_directory(path)) {
    throw std::runtime_error("account directory already exists: " + path.string());
  }
  ::chmod(path.c_str(), 0700);
}

// accounts/<id> with runtime/, .account.json and orvo.json; the directory must
// not exist yet.
void create_account_root(const std::filesystem::path& root, const std::string& id, const Json& config) {
  const std::filesystem::path accounts = root.parent_path();
  if (!std::filesystem::exists(accounts)) {
    std::filesystem::create_directories(accounts);
    ::chmod(accounts.c_str(), 0700);
  }
  make_private_directory(root);
  make_private_directory(root / "runtime");
  atomic_json(root / ".account.json", Json{{"id", id}});
  atomic_json(config_path(root), config);
}

// ---- list -------------------------------------------------------------------

std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump();
}

Json list_item(App& app, const Json& row, const std::string& primary) {
  Json item = row;
  item["is_primary"] = row.value("id", std::string()) == primary;
  item["running"] = false;
  item["fresh"] = false;
  item["equity"] = Json();
  item["mode"] = Json();
  item["phase"] = "";
  item["error"] = "";
  item["symbol_count"] = 0;
  item["enabled_count"] = 0;
  try {
    const std::filesystem::path root = app.resolve_root(row.value("id", std::string()));
    const Json config = read_config(root);
    const Json telemetry = read_telemetry(root);
    const bool running = worker_running(root);
    const Json overview = account_overview(app, root, telemetry, running);
    const Json& balance = overview_section(overview, "balance");
    const Json& positions = overview_section(overview, "positions");
    const bool fresh = section_fresh(balance);
    const Json upl = section_fresh(positions) ? profit_by_ccy(positions.value("rows", Json::array())) : Json::object();

    std::string error = running ? text_of(telemetry.value("error", Json())) : std::string();
    if (error.empty()) error = section_error(balance);
    if (error.empty()) error = section_error(positions);
    const Json& symbols = config["symbols"];
    int enabled = 0;
    for (const Json& symbol : symbols) enabled += symbol.value("entrading", Json(false)) == Json(true) ? 1 : 0;

    Json computed = Json::object();
    computed["running"] = running;
    computed["fresh"] = fresh;
    computed["mode"] = overview.value("mode", Json());
    computed["phase"] = text_of(telemetry.value("phase", Json()));
    computed["error"] = error;
    computed["equity"] = fresh ? first_equity(balance) : Json();
    computed["upl_by_ccy"] = upl;
    computed["symbol_count"] = symbols.size();
    computed["enabled_count"] = enabled;
    for (auto it = computed.begin(); it != computed.end(); ++it) item[it.key()] = it.value();
  } catch (const std::exception&) {
    item["error"] = kReadFailure;
  }
  return item;
}

Response list_accounts(RequestContext& context) {
  App& app = context.app;
  Json rows;
  std::string primary;
  {
    auto db = app.db();
    rows = account_rows(*db);
    primary = primary_account(*db);
  }
  Json items = Json::array();
  for (const Json& row : rows) items.push_back(list_item(app, row, primary));
  Json answer = Json::object();
  answer["accounts"] = std::move(items);
  answer["server_time"] = app.now();
  answer["primary_account_id"] = primary;
  return json_answer(answer);
}

// ---- changes ----------------------------------------------------------------

Response add_account(RequestContext& context) {
  App& app = context.app;
  const Json body = context.body();
  const Label label = checked_label(body);
  const Json template_id = body.value("template_id", Json());

  std::lock_guard mutation(app.mutation_lock());
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);
  {
    Statement count(*db, "SELECT COUNT(*) FROM trading_accounts");
    count.step();
    if (count.integer(0) >= kMaxAccounts) throw ValidationError("最多支持 32 个账户");
  }
  if (label_taken(*db, label.name, "")) throw ValidationError("账户标签已存在");

  Json config = Json{{"symbol_delay", 0.5}, {"symbols", Json::object()}};
  size_t copied = 0;
  const bool from_template = !template_id.is_null() && template_id != Json("");
  if (from_template) {
    if (!template_id.is_string() || account_row(*db, template_id.get<std::string>()).is_null()) {
      throw ValidationError("参数模板账户不存在");
    }
    config = read_config(app.resolve_root(template_id.get<std::string>()));
    for (Json& symbol : config["symbols"]) symbol["entrading"] = false;
    copied = config["symbols"].size();
  }

  const std::string id = random_uuid_hex();
  create_account_root(app.resolve_root(id), id, config);
  Json row = Json::object();
  row["id"] = id;
  row["name"] = label.name;
  row["note"] = label.note;
  row["revision"] = random_hex(32);
  row["created_at"] = app.now();
  Statement insert(*db, "INSERT INTO trading_accounts (id, name, note, revision, created_at) VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, id).bind(2, label.name).bind(3, label.note).bind(4, row["revision"].get<std::string>());
  insert.bind(5, row["created_at"].get<double>()).run();

  Json detail = Json::object();
  detail["name"] = label.name;
  detail["template_id"] = template_id;
  detail["symbols"] = copied;
  insert_audit(app, *db, context.user, id, "新增交易账户", detail);
  group.commit();

  Json answer = Json::object();
  answer["ok"] = true;
  answer["account"] = row;
  return json_answer(answer, 201);
}

Response rename_account(RequestContext& context) {
  App& app = context.app;
  const Json body = context.body();
  const Label label = checked_label(body);
  const std::string id = context.param("account_id");

  std::lock_guard mutation(app.mutation_lock());
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);
  const Json row = account_row(*db, id);
  if (row.is_null()) throw HttpError(404, "交易账户不存在");
  if (body.value("revision", Json()) != row["revision"]) throw ConflictError("账户标签已被修改，请重新打开编辑");
  if (label_taken(*db, label.name, id)) throw ValidationError("账户标签已存在");
  Statement update(*db, "UPDATE trading_accounts SET name = ?, note = ?, revision = ? WHERE id = ?");
  update.bind(1, label.name).bind(2, label.note).bind(3, random_hex(32)).bind(4, id).run();
  Json detail = Json::object();
  detail["name"] = label.name;
  detail["note"] = label.note;
  insert_audit(app, *db, context.user, id, "修改账户标签", detail);
  group.commit();
  return json_answer(Json{{"ok", true}});
}

Response delete_account(RequestContext& context) {
  App& app = context.app;
  const Json body = context.body();
  const std::string id = context.param("account_id");
  {
    auto db = app.db();
    if (id == primary_account(*db)) throw ValidationError("请先将其他账户设为主账户，再删除当前主账户");
  }
  if (id != context.account_id) throw ValidationError("请先切换到要删除的账户，避免误删其他标签");

  std::lock_guard mutation(app.mutation_lock());
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);
  const Json row = account_row(*db, id);
  if (row.is_null()) throw HttpError(404, "账户已删除或不存在");
  if (body.value("revision", Json()) != row["revision"]) throw ConflictError("账户资料已改变，请刷新后重新确认删除");
  if (body.value("confirmation", Json()) != row["name"] || body.value("acknowledge", Json()) != Json(true)) {
    throw ValidationError("请完整输入账户名称，并确认删除不会平仓或撤单");
  }
  if (app.workers.alive(id)) throw ConflictError("账户引擎正在启动或运行，请先停止该账户引擎，再删除账户");

  // A running worker holds its lock, so taking it here refuses the deletion
  // with the lock's own message; holding it keeps a worker from starting
  // until the label is gone.
  const std::filesystem::path root = app.resolve_root(id);
  std::optional<LockScope> worker_lock;
  if (std::filesystem::is_directory(root)) {
    std::filesystem::create_directories(root / "runtime");
    worker_lock.emplace(root / "runtime" / "worker.lock");
  }
  {
    Statement keep(*db, "INSERT INTO deleted_accounts (id, name, deleted_at, metadata) VALUES (?, ?, ?, ?)");
    keep.bind(1, id).bind(2, row["name"].get<std::string>()).bind(3, app.now()).bind(4, inline_json(row)).run();
    Statement remove(*db, "DELETE FROM trading_accounts WHERE id = ?");
    remove.bind(1, id).run();
  }
  Json detail = Json::object();
  detail["name"] = row["name"];
  detail["backup_retained"] = true;
  insert_audit(app, *db, context.user, id, "删除交易账户", detail);
  group.commit();
  worker_lock.reset();

  if (app.account_monitor) app.account_monitor->remove(root);
  app.workers.forget(id);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["deleted_account_id"] = id;
  answer["backup_retained"] = true;
  answer["message"] = "账户标签已删除，本机数据已保留；交易所仓位和挂单不受影响";
  return json_answer(answer);
}

Response switch_primary(RequestContext& context) {
  App& app = context.app;
  const Json body = context.body();
  const std::string id = context.param("account_id");

  std::lock_guard mutation(app.mutation_lock());
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);
  const std::string before = primary_account(*db);
  if (body.value("previous_primary_id", Json()) != Json(before)) throw ConflictError("主账户已改变，请刷新后重试");
  if (account_row(*db, id).is_null()) throw HttpError(404, "交易账户不存在");
  Statement store(*db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('primary_account', ?)");
  store.bind(1, id).run();
  Json detail = Json::object();
  detail["before"] = before;
  detail["after"] = id;
  insert_audit(app, *db, context.user, context.account_id, "切换主账户", detail);
  group.commit();

  Json answer = Json::object();
  answer["ok"] = true;
  answer["primary_account_id"] = id;
  return json_answer(answer);
}

}  // namespace

void install_account_routes(App& app) {
  Router& router = app.router();
  router.add("GET", "/api/accounts", "list_accounts", list_accounts);
  router.add("POST", "/api/accounts", "add_account", add_account);
  router.add("PUT", "/api/accounts/<account_id>", "update_account", rename_account);
  router.add("DELETE", "/api/accounts/<account_id>", "delete_account", delete_account);
  router.add("PUT", "/api/accounts/<account_id>/primary", "set_primary_account", switch_primary);
}

}  // namespace harbrook::console
