// The candle reduction read from an answer's text must equal the reduction of
// the parsed answer, whatever the answer holds, so that the HTTP client's
// shortcut and every other exchange give the price feed the same rows.
#include "exchange/candles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exchange/okx_client.h"
#include "simulator/simulator.h"

namespace harbrook {
namespace {

TEST(CandleRowsTest, TextAndParsedAnswerGiveTheSameRows) {
  const char* answers[] = {
      R"({"code":"0","msg":"","data":[["3","1","2","0.5","101.5","10","1","10","1"],
                                      ["2","1","2","0.5","bad","10","1","10","1"],
                                      ["1","1.0","2","0.5","100","10","1","10","0"]]})",
      R"({"code":"0","data":[[1700000000000,1,2.5,0.5,3,10,1,10,1],["t","0","-1","","1e400","x","y","z","w"]]})",
      R"({"code":"0","data":[["1"," 5","5 ","0x10","inf","a","b","c","d"],["1","1","1","1","1"]]})",
      R"({"code":"0","data":[["1",null,true,{"a":"9"},["7"],"1","1","1","1"],{"0":"1","4":"2"},"row",7]})",
      R"({"code":"50011","msg":"busy","data":[]})",
      R"({"code":0,"data":[["1","1","1","1","2","1","1","1","1"]]})",
      R"({"code":null,"data":[]})",
      R"({"msg":"no code","data":[["1","1","1","1","2","1","1","1","1"]]})",
      R"({"code":"0","data":{"rows":[["1","1","1","1","2","1","1","1","1"]]}})",
      R"({"code":"0","data":"none"})",
      R"({"code":"0","data":[["1","1","1","1","2","1","1","1","1"]],"data":[["2","1","1","1","3","1","1","1","1"]]})",
      R"({"code":"0","extra":{"data":[["x"]],"code":"1"},"data":[[["nested"],[],{}, "1","2","1","1","1","1"]]})",
      R"({})",
  };
  for (const char* text : answers) {
    const std::optional<CandleRows> read = read_candle_rows(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, candle_rows_of(Json::parse(text))) << text;
  }
  EXPECT_EQ(read_candle_rows(R"({"code":"0","data":[]})")->rows.size(), 0u);
  const CandleRows first = *read_candle_rows(answers[0]);
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_EQ(first.rows[0].time, "3");
  EXPECT_EQ(first.rows[0].close, 101.5);
  EXPECT_EQ(first.rows[1].close, std::nullopt);
  EXPECT_EQ(first.rows[2].fields, 9);

  // Not JSON, not an object, or JSON only with NaN: no reduction at all.
  for (const char* text : {"", "[]", "\"x\"", "{\"code\":\"0\"", "{\"code\":NaN}", "{} {}", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(read_candle_rows(text).has_value()) << text;
  }
  // Nested without end: refused without exhausting the stack.
  EXPECT_FALSE(read_candle_rows("{\"data\":" + std::string(1000000, '[')).has_value());
}

TEST(CandleRowsTest, TheHttpClientReadsWhatTheSimulatorSends) {
  okxsim::Simulator sim;
  sim.start();
  sim.set_price_path("ETH-USDT-SWAP", {3010, 3020, 2990.5});
  while (sim.step_price("ETH-USDT-SWAP")) {
  }
  const auto client = make_exchange_client(ClientOptions{"", "", "", "1", sim.base_url(), std::chrono::seconds(10)});
  const Json params = {{"instId", "ETH-USDT-SWAP"}, {"bar", "3m"}, {"limit", "200"}};
  const CandleRows before = candle_rows_of(client->candlesticks(params));
  const CandleRows read = client->candle_rows(params);
  const CandleRows after = candle_rows_of(client->candlesticks(params));
  // A new bar may begin between the calls.
  EXPECT_TRUE(read == before || read == after);
  ASSERT_EQ(read.rows.size(), 200u);
  EXPECT_EQ(read.code, "0");
  EXPECT_EQ(read.rows[0].close, 2990.5);
  EXPECT_EQ(read.rows[1].close, 3020);
}

TEST(RecordsWithTest, ReadingAndReducingGiveTheSameAnswer) {
  const std::vector<std::string> fields = {"instId", "pos", "upl"};
  const char* answers[] = {
      R"({"code":"0","msg":"","data":[{"instId":"A","pos":"1","avgPx":"2","upl":"-0.5","closeOrderAlgo":[{"pos":"9"}]},
                                      {"extra":{"instId":"X"},"pos":3,"upl":null},"row",[{"instId":"B"}],{}]})",
      R"({"code":"0","data":{"rows":{"instId":"A","avgPx":"2"}},"other":[{"instId":"A","avgPx":"2"}]})",
      R"({"code":"51000","msg":"bad","data":[]})",
      R"({"data":[{"pos":"1","instId":"A","instId":"B","x":1.5e300}],"data2":[{"avgPx":1}]})",
      R"([{"instId":"A","avgPx":"2"}])",
  };
  for (const char* text : answers) {
    EXPECT_EQ(parse_records_with(text, fields), records_with(Json::parse(text), fields)) << text;
  }
  EXPECT_TRUE(parse_records_with("{\"data\":[", fields).is_null());
  EXPECT_EQ(parse_records_with(answers[0], fields)["data"][0],
            Json::parse(R"({"instId":"A","pos":"1","upl":"-0.5"})"));
}

TEST(RecordsWithTest, TheHttpClientReducesWhatTheSimulatorSends) {
  okxsim::Simulator sim;
  sim.start();
  sim.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 2, 100);
  const auto client = make_exchange_client(ClientOptions{okxsim::kDemoApiKey, okxsim::kDemoSecretKey,
                                                         okxsim::kDemoPassphrase, "1", sim.base_url(),
                                                         std::chrono::seconds(10)});
  const std::vector<std::string> fields = {"instId", "posSide", "pos", "avgPx", "lever", "notionalUsd"};
  const Json reduced = client->positions_with(Json::object(), fields);
  EXPECT_EQ(reduced, records_with(client->positions(Json::object()), fields));
  ASSERT_EQ(reduced["data"].size(), 1u);
  EXPECT_EQ(reduced["data"][0]["pos"], "2");
  EXPECT_FALSE(reduced["data"][0].contains("mgnMode"));
}

// The reduced reads go through the request budget like every other call: a
// refusal for the rate is sent again after the window.
TEST(ReducedAnswersTest, RateLimitedReadsAreSentAgain) {
  okxsim::Simulator sim;
  sim.start();
  okxsim::Fault fault;
  fault.code = "50011";
  fault.msg = "Too Many Requests";
  fault.http_status = 429;
  fault.times = 1;
  sim.inject_fault("candlesticks", fault);
  sim.inject_fault("positions", fault);
  const auto client = make_exchange_client(ClientOptions{okxsim::kDemoApiKey, okxsim::kDemoSecretKey,
                                                         okxsim::kDemoPassphrase, "1", sim.base_url(),
                                                         std::chrono::seconds(10)});
  const CandleRows rows = client->candle_rows({{"instId", "ETH-USDT-SWAP"}, {"bar", "3m"}, {"limit", "200"}});
  EXPECT_EQ(rows.code, "0");
  EXPECT_EQ(sim.call_count("candlesticks"), 2);
  EXPECT_EQ(client->positions_with(Json::object(), {"instId"}).value("code", ""), "0");
  EXPECT_EQ(sim.call_count("positions"), 2);
}

}  // namespace
}  // namespace harbrook
