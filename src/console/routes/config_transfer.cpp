// Configuration transfer routes: the export of the current account's contract
// parameters, and the two-step import. A preview computes the plan against the
// current configuration and parks the candidate document under a token; the
// commit writes exactly that candidate through the configuration write path,
// provided the configuration is still the one the plan was computed against.
//
// Previews live in this process only: at most 16, each for 300 seconds, bound
// to the login session and the trading account that made it.

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/account_files.h"
#include "console/config_write.h"
#include "console/console_app.h"
#include "console/routes/routes.h"
#include "console/transfer_document.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/random.h"

namespace harbrook::console {
namespace {

constexpr double kPreviewSeconds = 300;
constexpr size_t kMaxPreviews = 16;
// Room for the JSON escaping of a text of the largest accepted size.
constexpr size_t kPreviewBodyLimit = 6 * kTransferMaxBytes + 4096;
constexpr const char* kExpiredMessage = "导入预览已失效，请重新预览";

struct ImportPreview {
  std::string token;
  std::string session;
  std::string account;
  std::string revision;
  double created = 0;
  double expires = 0;
  Json candidate;
  Json plan;
};

class PreviewStore {
 public:
  // Drops the expired previews and the earlier one of the same session and
  // account, then the oldest while the store is full, and keeps `preview`.
  void put(ImportPreview preview, double now) {
    std::lock_guard lock(mutex_);
    std::erase_if(previews_, [&](const ImportPreview& held) {
      return held.expires <= now || (held.session == preview.session && held.account == preview.account);
    });
    while (previews_.size() >= kMaxPreviews) previews_.erase(previews_.begin());
    previews_.push_back(std::move(preview));
  }
  // The live preview of the token for this session and account.
  std::optional<ImportPreview> find(const std::string& token, const std::string& session, const std::string& account,
                                    double now) {
    std::lock_guard lock(mutex_);
    for (const ImportPreview& held : previews_) {
      if (held.token == token) {
        if (held.expires <= now || held.session != session || held.account != account) return std::nullopt;
        return held;
      }
    }
    return std::nullopt;
  }
  void drop(const std::string& token) {
    std::lock_guard lock(mutex_);
    std::erase_if(previews_, [&](const ImportPreview& held) { return held.token == token; });
  }

 private:
  std::mutex mutex_;
  std::vector<ImportPreview> previews_;  // oldest first
};

std::string current_account(const RequestContext& context) {
  return context.account_id.empty() ? std::string("default") : context.account_id;
}

std::string account_label(const RequestContext& context) {
  return context.account.is_object() ? context.account.value("name", std::string()) : std::string();
}

// Whether a JSON text holds a \uD800-\uDFFF escape that is not part of a
// high-low pair.
bool lone_surrogate(std::string_view text) {
  auto escape_at = [&](size_t i, unsigned& unit) {
    if (i + 6 > text.size() || text[i] != '\\' || (text[i + 1] != 'u' && text[i + 1] != 'U')) return false;
    unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    unsigned unit = 0;
    if (!escape_at(i, unit)) {
      ++i;  // an escaped character, such as \\ itself
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (!escape_at(i + 6, low) || low < 0xDC00 || low > 0xDFFF) return true;
      i += 6;
    }
    i += 5;
  }
  return false;
}

Response export_symbols(RequestContext& context) {
  const Json config = read_config(context.app.account_root(context));
  return json_answer(export_document(config, account_label(context), context.app.now()));
}

Response preview_import(RequestContext& context, PreviewStore& store) {
  Json body;
  try {
    body = context.body();
  } catch (const ValidationError&) {
    throw ValidationError("导入请求格式无效");
  } catch (const HttpError& error) {
    // A text with an unpaired surrogate escape cannot become UTF-8: the body
    // reader refuses it, and the answer names the file's encoding.
    if (error.status() == 400 && lone_surrogate(context.request.body)) {
      throw ValidationError("文件必须使用有效的 UTF-8 编码");
    }
    throw;
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() != "text" && it.key() != "existing" && it.key() != "revision" && it.key() != "apply_settings") {
      throw ValidationError("导入请求格式无效");
    }
  }
  const Json current = read_config(context.app.account_root(context));
  const std::string revision = signature(current);
  if (body.value("revision", Json()) != revision) throw HttpError(409, "当前配置已变更，请刷新后重新预览");

  const Json imported = parse_document(body.value("text", Json()));
  ImportPlan plan = build_plan(imported, current, body.value("existing", Json("update")),
                               body.value("apply_settings", Json(false)));

  const double now = context.app.now();
  ImportPreview preview;
  preview.token = random_token();
  preview.session = context.token;
  preview.account = current_account(context);
  preview.revision = revision;
  preview.created = now;
  preview.expires = now + kPreviewSeconds;
  preview.candidate = std::move(plan.candidate);
  preview.plan = plan.plan;
  const std::string token = preview.token;
  store.put(std::move(preview), now);

  Json answer = Json::object();
  answer["token"] = token;
  answer["account_id"] = current_account(context);
  answer["account_name"] = account_label(context);
  answer["expires_at"] = now + kPreviewSeconds;
  for (auto it = plan.plan.begin(); it != plan.plan.end(); ++it) answer[it.key()] = it.value();
  return json_answer(answer);
}

Response commit_import(RequestContext& context, PreviewStore& store) {
  Json body;
  try {
    body = context.body();
  } catch (const ValidationError&) {
    throw ValidationError("请先预览导入内容");
  }
  const Json token = body.value("token", Json());
  if (!token.is_string()) throw ValidationError("请先预览导入内容");
  std::optional<ImportPreview> preview =
      store.find(token.get<std::string>(), context.token, current_account(context), context.app.now());
  if (!preview) throw HttpError(409, kExpiredMessage);

  std::lock_guard mutation(context.app.mutation_lock());
  const Json current = read_config(context.app.account_root(context));
  if (signature(current) != preview->revision) {
    store.drop(preview->token);
    throw HttpError(409, "预览后配置已变更，请重新预览");
  }
  if (preview->plan.value("changed", Json(false)) != Json(true)) {
    store.drop(preview->token);
    return json_answer(Json{{"ok", true}, {"message", "没有需要保存的变更"}});
  }
  Json request = Json::object();
  request["revision"] = preview->revision;
  const Json candidate = preview->candidate;
  Response answer = write_config(context, request, "批量导入交易对", "",
                                 [&candidate](Json& document) { document = candidate; });
  store.drop(preview->token);
  return answer;
}

}  // namespace

void install_transfer_routes(App& app) {
  auto store = std::make_shared<PreviewStore>();
  Router& router = app.router();
  router.add("GET", "/api/symbols/export", "export_symbols", export_symbols);
  router.add(
      "POST", "/api/symbols/import/preview", "import_symbols_preview",
      [store](RequestContext& context) { return preview_import(context, *store); }, kPreviewBodyLimit);
  router.add("POST", "/api/symbols/import/commit", "import_symbols_commit",
             [store](RequestContext& context) { return commit_import(context, *store); });
}

}  // namespace harbrook::console
