// Delivery against a loopback receiver: the request each channel kind sends
// (checked against the services' documented shapes and signatures, computed
// here independently), retries, folding, time-outs, and that no secret reaches
// the delivery log or the stored files in the clear.

#include "alerts/delivery.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "alerts/receiver.h"
#include "core/encoding.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace harbrook::alerts {
namespace {

using loopback::Receiver;
using harbrook::testing::TempDir;
using harbrook::testing::read_file;

constexpr double kNow = 1765000000.25;
constexpr const char* kSecret = "SECf00dfeedcafe0123456789abcdef";
constexpr const char* kBotToken = "123456789:AAFakeTokenForTestsOnly_abcdefghij";

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

AlertEvent sample_event(EventKind kind = EventKind::kContractBlocked) {
  AlertEvent event;
  event.kind = kind;
  event.account_id = "default";
  event.account_name = "主账户";
  event.mode = "live";
  event.symbol = "BTC-USDT-SWAP";
  event.error = "BTC-USDT-SWAP 读取持仓失败";
  event.at = kNow;
  return event;
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : store_(dir_.path()) {
    store_.save_settings(Json{{"console_url", "http://127.0.0.1:8000/"}});
  }

  std::unique_ptr<Dispatcher> dispatcher(DeliveryOptions options = {}) {
    options.base_override = receiver_.base();
    options.now = [this] { return now_.load(); };
    if (options.backoff_seconds == DeliveryOptions{}.backoff_seconds) options.backoff_seconds = {};
    if (options.min_interval_seconds == DeliveryOptions{}.min_interval_seconds) options.min_interval_seconds = 0;
    auto out = std::make_unique<Dispatcher>(store_, dir_ / "runtime" / "alert-deliveries.json", options);
    out->start();
    return out;
  }

  TempDir dir_;
  ChannelStore store_;
  Receiver receiver_;
  std::atomic<double> now_{kNow};
};

TEST_F(DeliveryTest, EachChannelKindSendsItsDocumentedRequest) {
  store_.create(Json{{"kind", "dingtalk"}, {"name", "钉钉"},
                     {"url", "https://oapi.dingtalk.com/robot/send?access_token=dtok123"}, {"secret", kSecret}},
                kNow);
  store_.create(Json{{"kind", "feishu"}, {"name", "飞书"},
                     {"url", "https://open.feishu.cn/open-apis/bot/v2/hook/fs-hook-1"}, {"secret", kSecret}},
                kNow);
  store_.create(Json{{"kind", "wecom"}, {"name", "企业微信"},
                     {"url", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=wkey-1"}},
                kNow);
  store_.create(Json{{"kind", "telegram"}, {"name", "TG"}, {"token", kBotToken}, {"chat_id", "-1001234"}}, kNow);
  store_.create(Json{{"kind", "webhook"}, {"name", "自建"}, {"url", receiver_.base() + "/hook?x=1"},
                     {"secret", kSecret}},
                kNow);
  // Every service is satisfied by this answer: ok, errcode 0, code 0.
  receiver_.answer(200, R"({"ok": true, "errcode": 0, "code": 0})");
  auto sender = dispatcher();
  ASSERT_TRUE(sender->submit(sample_event()));
  ASSERT_TRUE(receiver_.wait_for(5));
  sender->wait_idle();

  int seen = 0;
  for (const loopback::Received& request : receiver_.received()) {
    const Json body = parse_json(request.body);
    if (request.path == "/robot/send") {
      ++seen;
      EXPECT_EQ(request.params.find("access_token")->second, "dtok123");
      const std::string stamp = request.params.find("timestamp")->second;
      EXPECT_EQ(stamp, "1765000000250");  // milliseconds
      // base64(HMAC-SHA256(key = secret, data = timestamp + "\n" + secret)),
      // url-encoded in the query (the receiver decodes it).
      EXPECT_EQ(request.params.find("sign")->second, base64_encode(hmac(kSecret, stamp + "\n" + kSecret)));
      EXPECT_NE(request.target.find("&sign="), std::string::npos);
      EXPECT_EQ(request.target.find('+'), std::string::npos) << "the signature must be url-encoded";
      EXPECT_EQ(body["msgtype"], "text");
      EXPECT_NE(body["text"]["content"].get<std::string>().find("交易对异常"), std::string::npos);
    } else if (request.path == "/open-apis/bot/v2/hook/fs-hook-1") {
      ++seen;
      EXPECT_EQ(body["timestamp"], "1765000000");  // seconds, as text
      // base64(HMAC-SHA256(key = timestamp + "\n" + secret, data = empty)).
      EXPECT_EQ(body["sign"], base64_encode(hmac(std::string("1765000000\n") + kSecret, "")));
      EXPECT_EQ(body["msg_type"], "text");
      EXPECT_TRUE(body["content"]["text"].is_string());
    } else if (request.path == "/cgi-bin/webhook/send") {
      ++seen;
      EXPECT_EQ(request.params.find("key")->second, "wkey-1");
      EXPECT_EQ(body["msgtype"], "text");
      EXPECT_LE(body["text"]["content"].get<std::string>().size(), 2048u);
    } else if (request.path == std::string("/bot") + kBotToken + "/sendMessage") {
      ++seen;
      EXPECT_EQ(body["chat_id"], "-1001234");
      const std::string text = body["text"];
      for (const char* part : {"账户：主账户（default）", "环境：实盘", "合约：BTC-USDT-SWAP",
                               "错误：BTC-USDT-SWAP 读取持仓失败", "控制台：http://127.0.0.1:8000/"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
      }
    } else if (request.path == "/hook") {
      ++seen;
      EXPECT_EQ(request.params.find("x")->second, "1");
      EXPECT_EQ(body["events"][0]["event"], "contract_blocked");
      EXPECT_EQ(body["events"][0]["symbol"], "BTC-USDT-SWAP");
      const std::string stamp = request.header("X-Harbrook-Timestamp");
      EXPECT_EQ(request.header("X-Harbrook-Signature"),
                "sha256=" + hex_encode(hmac(kSecret, stamp + "." + request.body)));
    }
  }
  EXPECT_EQ(seen, 5);
  const Json log = sender->log();
  ASSERT_EQ(log.size(), 5u);
  for (const Json& row : log) EXPECT_EQ(row["result"], "已送达") << row.dump();
}

TEST_F(DeliveryTest, RefusalsAreRetriedWithBackOffThenGivenUp) {
  store_.create(Json{{"kind", "wecom"}, {"name", "企业微信"},
                     {"url", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=wkey-1"}},
                kNow);
  receiver_.answer(500, "{}");
  DeliveryOptions options;
  options.backoff_seconds = {0, 0};
  auto sender = dispatcher(options);
  sender->submit(sample_event());
  ASSERT_TRUE(receiver_.wait_for(3));
  sender->wait_idle();
  Json log = sender->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["attempt"], 3);
  EXPECT_EQ(log[0]["result"], "HTTP 500");
  EXPECT_EQ(log[0]["ok"], false);

  // A 200 whose body refuses the message is a failure too.
  receiver_.answer(200, R"({"errcode": 93000, "errmsg": "invalid webhook url"})");
  sender->submit(sample_event());
  ASSERT_TRUE(receiver_.wait_for(6));
  sender->wait_idle();
  EXPECT_EQ(sender->log()[0]["result"], "服务未接受消息（errcode=93000）");
}

TEST_F(DeliveryTest, ABurstWithinTheRateLimitIsFoldedIntoOneMessage) {
  store_.create(Json{{"kind", "webhook"}, {"name", "自建"}, {"url", receiver_.base() + "/hook"}}, kNow);
  DeliveryOptions options;
  options.min_interval_seconds = 60;
  auto sender = dispatcher(options);
  receiver_.hold();
  sender->submit(sample_event(EventKind::kRiskLocked));
  ASSERT_TRUE(receiver_.wait_for(1));
  // While the first message is on its way, three more events come.
  for (EventKind kind : {EventKind::kStopLoss, EventKind::kWorkerFailed, EventKind::kHeartbeatStale}) {
    EXPECT_TRUE(sender->submit(sample_event(kind)));
  }
  receiver_.release();
  now_ = kNow + 61;  // the channel may send again
  ASSERT_TRUE(receiver_.wait_for(2));
  sender->wait_idle();
  const auto received = receiver_.received();
  ASSERT_EQ(received.size(), 2u);
  const Json folded = parse_json(received[1].body);
  EXPECT_EQ(folded["events"].size(), 3u);
  EXPECT_NE(folded["text"].get<std::string>().find("3 条告警（已合并）"), std::string::npos);
}

TEST_F(DeliveryTest, AHangingReceiverTimesOutAndAFullQueueDropsWithoutWaiting) {
  store_.create(Json{{"kind", "webhook"}, {"name", "自建"}, {"url", receiver_.base() + "/hook"}}, kNow);
  DeliveryOptions options;
  options.read_timeout_seconds = 0.3;
  auto sender = dispatcher(options);
  receiver_.hold();
  sender->submit(sample_event());
  ASSERT_TRUE(receiver_.wait_for(1));
  auto logged = [](const Dispatcher& dispatcher, const char* result) {
    for (const Json& row : dispatcher.log()) {
      if (row["result"] == result) return true;
    }
    return false;
  };
  // The held request gives up after its read time-out, still held.
  EXPECT_TRUE(harbrook::testing::eventually([&] { return logged(*sender, "连接失败或超时"); }));
  receiver_.release();
  sender->wait_idle();

  // A queue nobody takes from (no delivery thread) refuses at once when full.
  options.queue_limit = 4;
  Dispatcher stalled(store_, dir_ / "runtime" / "stalled-deliveries.json", options);
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += stalled.submit(sample_event()) ? 1 : 0;
  EXPECT_EQ(accepted, 4);
  EXPECT_TRUE(logged(stalled, "告警队列已满，该告警未发送"));
}

TEST_F(DeliveryTest, AChannelThatNeverAnswersHoldsUpNoOtherChannel) {
  Receiver silent;
  silent.hold();
  const Json stuck = store_.create(Json{{"kind", "webhook"}, {"name", "无应答"}, {"url", silent.base() + "/hook"}}, kNow);
  store_.create(Json{{"kind", "webhook"}, {"name", "自建"}, {"url", receiver_.base() + "/hook"}}, kNow);
  DeliveryOptions options;
  options.read_timeout_seconds = 60;  // far longer than the other channel may wait
  auto sender = dispatcher(options);
  // The silent channel's attempt is on its way first...
  ASSERT_TRUE(sender->submit_test(stuck["id"], sample_event()));
  ASSERT_TRUE(silent.wait_for(1));
  // ...and the other channel's message arrives meanwhile; the silent one gets
  // its own next message once its attempt ends.
  ASSERT_TRUE(sender->submit(sample_event()));
  ASSERT_TRUE(receiver_.wait_for(1));
  EXPECT_TRUE(harbrook::testing::eventually([&] {
    for (const Json& row : sender->log()) {
      if (row["channel_name"] == "自建" && row["result"] == "已送达") return true;
    }
    return false;
  }));
  EXPECT_EQ(silent.received().size(), 1u);
  silent.release();
  ASSERT_TRUE(silent.wait_for(2));
  sender->wait_idle();
  int delivered = 0;
  for (const Json& row : sender->log()) delivered += row["ok"] == true ? 1 : 0;
  EXPECT_EQ(delivered, 3);
}

TEST_F(DeliveryTest, SecretsNeverReachTheLogOrTheStoredFilesInTheClear) {
  const Json view = store_.create(Json{{"kind", "dingtalk"}, {"name", "钉钉"},
                                       {"url", "https://oapi.dingtalk.com/robot/send?access_token=dtok-secret-77"},
                                       {"secret", kSecret}},
                                  kNow);
  store_.create(Json{{"kind", "telegram"}, {"name", "TG"}, {"token", kBotToken}, {"chat_id", "42"}}, kNow);
  receiver_.answer(500, "{}");
  auto sender = dispatcher();
  sender->submit(sample_event());
  ASSERT_TRUE(receiver_.wait_for(2));
  sender->wait_idle();
  const std::string texts[] = {sender->log().dump(), read_file(dir_ / "runtime" / "alert-deliveries.json"),
                               read_file(store_.path()), store_.listing().dump(), view.dump()};
  for (const std::string& text : texts) {
    for (const char* secret : {"dtok-secret-77", kSecret, kBotToken, "AAFakeToken"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  EXPECT_EQ(view["masked"]["url"], "https://oapi.dingtalk.com/\u2022\u2022\u2022\u2022");
  EXPECT_EQ(view["masked"]["secret"], "\u2022\u2022\u2022\u2022");
}

}  // namespace
}  // namespace harbrook::alerts
