// Channel addresses from the admin are outside input: only http(s), and the
// official https hosts for the robots. Secrets are kept sealed and masked.

#include "alerts/channels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "testing/temp_dir.h"

namespace harbrook::alerts {
namespace {

using harbrook::testing::TempDir;

TEST(AlertChannels, AddressesAreCheckedPerKind) {
  struct Case {
    ChannelKind kind;
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {ChannelKind::kWebhook, "https://hooks.example.com/alert?x=1", true},
      {ChannelKind::kWebhook, "http://127.0.0.1:9000/hook", true},
      {ChannelKind::kWebhook, "http://[::1]:9000/hook", true},
      {ChannelKind::kWebhook, "ftp://example.com/x", false},
      {ChannelKind::kWebhook, "file:///etc/passwd", false},
      {ChannelKind::kWebhook, "https://user:pw@example.com/", false},
      {ChannelKind::kWebhook, "https://example.com/a b", false},
      {ChannelKind::kWebhook, "https://example.com:99999/", false},
      {ChannelKind::kWebhook, "javascript:alert(1)", false},
      {ChannelKind::kDingTalk, "https://oapi.dingtalk.com/robot/send?access_token=abc", true},
      {ChannelKind::kDingTalk, "http://oapi.dingtalk.com/robot/send?access_token=abc", false},
      {ChannelKind::kDingTalk, "https://oapi.dingtalk.com.evil.com/robot/send?access_token=abc", false},
      {ChannelKind::kDingTalk, "https://oapi.dingtalk.com/robot/send?access_token=", false},
      {ChannelKind::kDingTalk, "https://127.0.0.1/robot/send?access_token=abc", false},
      {ChannelKind::kFeishu, "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b-2c", true},
      {ChannelKind::kFeishu, "https://open.larksuite.com/open-apis/bot/v2/hook/0a1b-2c", true},
      {ChannelKind::kFeishu, "https://open.feishu.cn/open-apis/bot/v2/hook/", false},
      {ChannelKind::kFeishu, "https://open.feishu.cn:8443/open-apis/bot/v2/hook/x", false},
      {ChannelKind::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k-1", true},
      {ChannelKind::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send", false},
      {ChannelKind::kWeCom, "https://example.com/cgi-bin/webhook/send?key=k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.ok) {
      EXPECT_NO_THROW(check_channel_url(c.kind, c.url));
    } else {
      EXPECT_THROW(check_channel_url(c.kind, c.url), ValidationError);
    }
  }
}

TEST(AlertChannels, UpdatesKeepSealedSecretsAndRefuseStaleRevisions) {
  TempDir dir;
  ChannelStore store(dir.path());
  EXPECT_THROW(store.create(Json{{"kind", "telegram"}, {"name", "TG"}, {"token", "not-a-token"}, {"chat_id", "1"}}, 1),
               ValidationError);
  EXPECT_THROW(store.create(Json{{"kind", "sms"}, {"name", "x"}}, 1), ValidationError);
  const Json created =
      store.create(Json{{"kind", "feishu"}, {"name", "飞书"},
                        {"url", "https://open.feishu.cn/open-apis/bot/v2/hook/hook-a"}, {"secret", "s3cret"}},
                   1);
  EXPECT_EQ(created["events"].size(), default_events().size()) << "take profits are off unless chosen";

  // An empty secret keeps the stored one; a new name and event choice apply.
  const Json updated = store.update(created["id"], Json{{"revision", created["revision"]}, {"name", "飞书群"},
                                                        {"secret", ""}, {"events", {"take_profit"}}},
                                    2);
  auto channel = store.channel(created["id"]);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name, "飞书群");
  EXPECT_EQ(channel->secret, "s3cret");
  EXPECT_EQ(channel->url, "https://open.feishu.cn/open-apis/bot/v2/hook/hook-a");
  EXPECT_TRUE(channel->wants(EventKind::kTakeProfit));
  EXPECT_FALSE(channel->wants(EventKind::kStopLoss));
  EXPECT_THROW(store.update(created["id"], Json{{"revision", created["revision"]}, {"name", "x"}}, 3), ConflictError);

  store.update(created["id"], Json{{"revision", updated["revision"]}, {"clear_secret", true}}, 3);
  EXPECT_EQ(store.channel(created["id"])->secret, "");
  store.remove(created["id"]);
  EXPECT_FALSE(store.channel(created["id"]));
  EXPECT_THROW(store.remove(created["id"]), ValidationError);
}

}  // namespace
}  // namespace harbrook::alerts
