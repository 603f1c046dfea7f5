#include "console/account_fixture.h"

#include <nlohmann/json.hpp>

#include "core/config_schema.h"
#include "core/documents.h"

namespace harbrook::console::testing {

std::string Answer::error() const {
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                 : std::string();
}

Json symbol_config() {
  Json cfg = default_symbol_config();
  cfg["kdjgd"] = 10000;
  cfg["kdjgu"] = 200000;
  return cfg;
}

void AccountTest::SetUp() {
  ConsoleTest::SetUp();
  Json document = Json::object();
  document["symbol_delay"] = 0.5;
  document["symbols"] = Json::object();
  write_config_file(document);
  open();
}

void AccountTest::open(ConsoleKind kind) {
  client_.reset();
  app_ = make_app(kind);
  client_ = std::make_unique<InProcessClient>(*app_);
  ASSERT_EQ(client_->login(kAdminName, kAdminPassword).status, 200);
}

Answer AccountTest::call(const std::string& method, const std::string& target, const Json& body) {
  HeaderMap headers;
  std::string text;
  if (!body.is_null()) {
    headers["Content-Type"] = "application/json";
    text = body.dump();
  }
  Response response = client_->send(method, target, text, headers);
  Answer answer;
  answer.status = response.status;
  try {
    answer.body = parse_json(response.body);
  } catch (const std::exception&) {
    answer.body = response.body;
  }
  return answer;
}

Json AccountTest::config() const { return read_json(root() / "orvo.json"); }
std::string AccountTest::revision() const { return signature(config()); }
void AccountTest::write_config_file(const Json& document) const { atomic_json(root() / "orvo.json", document); }

void AccountTest::put_symbol(const std::string& symbol, Json cfg) const {
  Json document = config();
  if (!cfg.contains("rollover_on_tp")) cfg["rollover_on_tp"] = true;
  document["symbols"][symbol] = std::move(cfg);
  write_config_file(document);
}

int AccountTest::audits(const std::string& action) const {
  return std::stoi(query_text(dir_.path(), "SELECT count(*) FROM audit WHERE action = '" + action + "'"));
}

Json AccountTest::last_detail(const std::string& action) const {
  return parse_json(
      query_text(dir_.path(), "SELECT detail FROM audit WHERE action = '" + action + "' ORDER BY id DESC LIMIT 1"));
}

void AccountTest::write_telemetry(const Json& telemetry) const {
  std::filesystem::create_directories(root() / "runtime");
  atomic_json(root() / "runtime" / "telemetry.json", telemetry);
}

}  // namespace harbrook::console::testing
