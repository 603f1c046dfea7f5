// The alert routes of the admin console: channels are added, shown masked,
// audited without secrets and tested; a receiver that hangs or answers 500
// never holds up a console request; the operator console has no such routes.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "alerts/receiver.h"
#include "alerts/service.h"
#include "console/console_fixture.h"
#include "testing/eventually.h"

namespace harbrook::console::testing {
namespace {

using harbrook::alerts::loopback::Receiver;
using harbrook::testing::eventually;

constexpr const char* kHookSecret = "whsec-do-not-show-0192";
constexpr const char* kRobotToken = "dingtalk-token-do-not-show";

class AlertRoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    app_ = make_app();
    ASSERT_TRUE(app_->alerts);
    app_->alerts->dispatcher().start();
    client_ = std::make_unique<InProcessClient>(*app_);
    ASSERT_EQ(client_->login(kAdminName, kAdminPassword).status, 200);
  }

  // Runs a request on another thread and waits for it for at most 20 s: a
  // request held up by delivery would not come back.
  std::optional<Response> timely(const std::function<Response(InProcessClient&)>& call) {
    auto answer = std::async(std::launch::async, [&] { return call(*client_); });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  std::shared_ptr<App> app_;
  std::unique_ptr<InProcessClient> client_;
  Receiver receiver_;
};

TEST_F(AlertRoutesTest, ChannelsAreMaskedAuditedAndTestedWithoutWaitingForDelivery) {
  Response created = client_->post_json(
      "/api/alerts/channels",
      Json{{"kind", "webhook"}, {"name", "值班群"}, {"url", receiver_.base() + "/hook"}, {"secret", kHookSecret}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = parse_json(created.body)["channel"]["id"];
  Response robot = client_->post_json(
      "/api/alerts/channels", Json{{"kind", "dingtalk"}, {"name", "钉钉"},
                                   {"url", std::string("https://oapi.dingtalk.com/robot/send?access_token=") + kRobotToken}});
  ASSERT_EQ(robot.status, 200) << robot.body;
  Response foreign = client_->post_json(
      "/api/alerts/channels",
      Json{{"kind", "dingtalk"}, {"name", "假钉钉"}, {"url", "https://example.com/robot/send?access_token=x"}});
  EXPECT_EQ(foreign.status, 400);

  // The receiver keeps the test alert waiting: the console answers anyway.
  receiver_.hold();
  auto tested = timely([&](InProcessClient& c) { return c.post_json("/api/alerts/channels/" + id + "/test", Json::object()); });
  ASSERT_TRUE(tested) << "the test route waited for the receiver";
  EXPECT_EQ(tested->status, 200);
  ASSERT_TRUE(receiver_.wait_for(1));
  auto listed = timely([](InProcessClient& c) { return c.get("/api/alerts"); });
  ASSERT_TRUE(listed) << "the listing waited for the receiver";
  receiver_.release();
  EXPECT_TRUE(eventually([&] {
    const Json rows = parse_json(client_->get("/api/alerts").body)["deliveries"];
    return rows.size() == 1 && rows[0]["result"] == "已送达";
  }));

  // Then it answers 500: the failure shows in the delivery log.
  receiver_.answer(500, "{}");
  auto again = timely([&](InProcessClient& c) { return c.post_json("/api/alerts/channels/" + id + "/test", Json::object()); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  Json listing;
  EXPECT_TRUE(eventually([&] {
    listing = parse_json(client_->get("/api/alerts").body);
    return listing["deliveries"].size() >= 2 && listing["deliveries"][0]["result"] == "HTTP 500";
  })) << listing.dump();
  EXPECT_EQ(listing["deliveries"][1]["result"], "已送达");
  EXPECT_EQ(listing["channels"].size(), 2u);
  EXPECT_EQ(listing["settings"]["console_url"].get<std::string>().rfind("http://", 0), 0u);

  const std::string audit = query_text(dir_.path(), "SELECT group_concat(action || ' ' || detail, '\n') FROM audit");
  EXPECT_NE(audit.find("新增告警通道"), std::string::npos);
  EXPECT_NE(audit.find("发送测试告警"), std::string::npos);
  for (const std::string& text : {listing.dump(), audit, created.body, robot.body}) {
    EXPECT_EQ(text.find(kHookSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kRobotToken), std::string::npos) << text;
  }
}

TEST_F(AlertRoutesTest, TheOperatorConsoleHasNoAlertRoutes) {
  auto operator_app = make_app(ConsoleKind::kOperator);
  EXPECT_FALSE(operator_app->alerts);
  InProcessClient ops(*operator_app);
  ASSERT_EQ(ops.login(kAdminName, kAdminPassword).status, 200);
  EXPECT_EQ(ops.get("/api/alerts").status, 403);
}

}  // namespace
}  // namespace harbrook::console::testing
