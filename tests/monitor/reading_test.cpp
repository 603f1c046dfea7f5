// The monitor's pure pieces: answer checks, row reduction, paged reads over a
// scripted exchange, the fingerprint, exposure, daily results and UTC+8 times.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "monitor/credentials.h"
#include "monitor/daily.h"
#include "monitor/history.h"
#include "monitor/local_time.h"
#include "monitor/reading.h"
#include "monitor/sections.h"

namespace harbrook::monitor {
namespace {

// Turns the outcome into text for the tables below: an empty string means the answer was accepted,
// otherwise it is the failure's message. Only ReadFailure is caught, so any other exception fails
// the test.
std::string failure_of(const Json& answer) {
  try {
    checked(answer);
  } catch (const ReadFailure& failure) {
    return failure.what();
  }
  return "";
}

// An answer passes only if its code is the string "0" and its data is an array of objects. The
// number 0 is refused although the message then quotes it as code 0. Eleven digits are still
// quoted and twelve are not; an empty, missing or non-digit code reads "unknown". With a good
// code, missing data, an object in place of the array or one stray number among the rows gives the
// "incomplete" message instead.
TEST(Checked, NamesTheCodeOnlyWhenItIsShortDigits) {
  static const struct {
    const char* answer;
    const char* message;
  } cases[] = {
      {R"({"code": "0", "data": []})", ""},
      {R"({"code": "0", "data": [{"a": 1}]})", ""},
      {R"({"code": "50001", "data": []})", "OKX 查询失败（代码 50001），请检查 API 权限和连接"},
      {R"({"code": "12345678901", "data": []})", "OKX 查询失败（代码 12345678901），请检查 API 权限和连接"},
      {R"({"code": "123456789012", "data": []})", "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {R"({"code": "5000A"})", "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {R"({"code": ""})", "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {R"({"msg": "no code"})", "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {R"({"code": 0, "data": []})", "OKX 查询失败（代码 0），请检查 API 权限和连接"},
      {R"([1, 2])", "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {R"({"code": "0"})", "交易所返回的数据不完整"},
      {R"({"code": "0", "data": {}})", "交易所返回的数据不完整"},
      {R"({"code": "0", "data": [{"a": 1}, 2]})", "交易所返回的数据不完整"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(parse_json(c.answer)), c.message) << c.answer;
}

// Strings, numbers and booleans stay with their type unchanged. Null, objects, arrays, unlisted
// columns and listed columns that the row lacks are left out.
TEST(Sanitize, KeepsListedScalarColumnsInListedOrder) {
  Json row = parse_json(
      R"({"pos": "3", "zzz": "x", "instId": "BTC-USDT-SWAP", "lever": 10, "upl": 1.5, "cTime": true,
          "markPx": null, "fee": {"a": 1}, "avgPx": [1]})");
  // Compared as text because the order counts: the row starts with pos, but the list puts instId
  // first.
  EXPECT_EQ(sanitize(row, {"instId", "pos", "lever", "upl", "cTime", "markPx", "fee", "avgPx", "missing"}).dump(),
            R"({"instId":"BTC-USDT-SWAP","pos":"3","lever":10,"upl":1.5,"cTime":true})");
  // A row that is not an object reduces to an empty object and does not raise an error.
  EXPECT_EQ(sanitize(Json("text"), {"a"}), Json::object());

  Json balance = parse_json(
      R"({"details": [{"ccy": "USDT", "eq": "10", "ordFrozen": "0", "upl": "1"}, "junk"], "totalEq": "10",
          "isoEq": "0", "uTime": "1"})");
  // The nested details are reduced by a column list of their own and come after the scalar
  // columns. The "junk" entry is dropped because it is not an object, and ordFrozen and isoEq
  // because they are not listed.
  EXPECT_EQ(reduce_row(*find_section("balance"), balance).dump(),
            R"({"totalEq":"10","uTime":"1","details":[{"ccy":"USDT","eq":"10","upl":"1"}]})");
}

// A scripted listing: each call answers the next page and remembers its fields.
struct ScriptedPages {
  std::vector<Json> answers;
  // One entry per call, which lets a test check both the number of calls and the cursor each one
  // sent.
  std::vector<Json> asked;
  Json operator()(const Json& params) {
    asked.push_back(params);
    // Past the end of the script the listing answers with an empty page, so a read that goes on
    // too long shows up as a wrong call count and not as an access out of range.
    return asked.size() <= answers.size() ? answers[asked.size() - 1] : Json{{"code", "0"}, {"data", Json::array()}};
  }
};

// Ids and times both fall by one per row, newest first: rows_answer(500, 100) holds ids 500 to 401
// and times 2000000 to 1999901.
Json rows_answer(int first_id, int count, const std::function<Json(int)>& extra = nullptr) {
  Json data = Json::array();
  for (int i = 0; i < count; ++i) {
    Json row{{"billId", std::to_string(first_id - i)}, {"ts", std::to_string(2000000 - i)}};
    // Applied last, so a case can overwrite the id or time of chosen rows.
    if (extra) row.update(extra(i));
    data.push_back(row);
  }
  return Json{{"code", "0"}, {"data", data}};
}

TEST(Pages, StopsAndFlagsAsTheListingDemands) {
  const Decimal cutoff(1000);
  struct Case {
    const char* name;
    std::vector<Json> answers;
    const char* cursor;
    const char* time_key;
    size_t rows;
    bool incomplete;
    size_t calls;
  };
  // A page is full at 100 rows, and a shorter one ends the read. A full page whose last row has no
  // cursor, or the same cursor as before, cannot be followed, so the result is flagged incomplete.
  // In the cut-off case rows 90 to 99 are too old: 90 stay, and the read is complete after one
  // call. A single unreadable time has the same effect, leaving 99. With a time cursor, rows 98
  // and 99 share the boundary time, so others of that time may have been skipped: all 110 rows
  // stay, but flagged.
  std::vector<Case> cases = {
      {"short first page", {rows_answer(500, 40)}, "billId", "ts", 40, false, 1},
      {"full page then short", {rows_answer(500, 100), rows_answer(400, 3)}, "billId", "ts", 103, false, 2},
      {"empty cursor on a full page",
       {rows_answer(500, 100, [](int i) { return i == 99 ? Json{{"billId", ""}} : Json::object(); })},
       "billId", nullptr, 100, true, 1},
      {"cursor that does not move", {rows_answer(500, 100), rows_answer(500, 100)}, "billId", nullptr, 100, true, 2},
      {"rows below the cut-off end the read and are dropped",
       {rows_answer(500, 100, [](int i) { return i >= 90 ? Json{{"ts", "999"}} : Json::object(); })},
       "billId", "ts", 90, false, 1},
      {"unreadable times count as 0, below any cut-off",
       {rows_answer(500, 100, [](int i) { return i == 5 ? Json{{"ts", "soon"}} : Json::object(); })},
       "billId", "ts", 99, false, 1},
      {"boundary time shared on a time cursor",
       {rows_answer(500, 100, [](int i) { return i >= 98 ? Json{{"ts", "1500000"}} : Json::object(); }),
        rows_answer(400, 10)},
       "ts", "ts", 110, true, 2},
  };
  std::vector<Json> ten;
  // Eleven full pages without overlapping ids. The read must stop after ten, with 1000 rows marked
  // incomplete, and never ask for the last one.
  for (int page = 0; page < 11; ++page) ten.push_back(rows_answer(5000 - page * 100, 100));
  cases.push_back({"ten full pages", ten, "billId", nullptr, 1000, true, 10});

  for (auto& c : cases) {
    ScriptedPages script{c.answers, {}};
    int pauses = 0;
    // Passed by reference; a copy would collect the requests and leave script.asked empty.
    ReadResult result = pages(std::ref(script), c.cursor, c.time_key, cutoff, Json{{"instType", "SWAP"}},
                              [&](double) { ++pauses; });
    EXPECT_EQ(result.rows.size(), c.rows) << c.name;
    EXPECT_EQ(result.incomplete, c.incomplete) << c.name;
    // Has to hold before the checks below, which index both the requests and the scripted answers
    // by call number.
    ASSERT_EQ(script.asked.size(), c.calls) << c.name;
    // A pause falls between two pages, not before the first or after the last.
    EXPECT_EQ(pauses, static_cast<int>(c.calls) - 1) << c.name;
    EXPECT_EQ(script.asked[0].dump(), R"({"instType":"SWAP","limit":"100","after":""})") << c.name;
    for (size_t i = 1; i < script.asked.size(); ++i) {
      // Each further request continues from the cursor column of the last row of the page before
      // it.
      EXPECT_EQ(script.asked[i]["after"], c.answers[i - 1]["data"].back()[c.cursor]) << c.name;
    }
  }
}

TEST(Pages, KeepsTheFirstOfEqualRows) {
  Json first = rows_answer(500, 100);
  Json second = rows_answer(401, 50);  // starts with the last row of the first page again
  // The generated row has the same id but another time, 2000000 instead of 1999901, and would
  // count as different. Copying it makes the two equal in full, leaving 100 + 50 - 1 = 149 rows.
  second["data"][0] = first["data"][99];
  ScriptedPages script{{first, second}, {}};
  ReadResult result = pages(std::ref(script), "billId", nullptr, Decimal(0), Json::object(), [](double) {});
  EXPECT_EQ(result.rows.size(), 149u);
  EXPECT_FALSE(result.incomplete);
  // Key order does not make two rows different.
  Json reordered = Json{{"ts", "1"}, {"billId", "7"}};
  ScriptedPages twice{{Json{{"code", "0"}, {"data", Json::array({Json{{"billId", "7"}, {"ts", "1"}}, reordered})}}},
                      {}};
  EXPECT_EQ(pages(std::ref(twice), "billId", nullptr, Decimal(0), Json::object(), [](double) {}).rows.size(), 1u);
}

TEST(Fingerprint, HashesTheCompactArrayWithAsciiEscapes) {
  // Reference values: SHA-256 of the JSON arrays written with ", " and \u escapes.
  MonitorCredentials plain{{"key", "secret", "pass"}, ""};
  EXPECT_EQ(fingerprint(plain), "a675d364f3b8ffbf5600468326c1944a1f05048b232be4c9844dc4ffc790b1d7");
  // The address is part of the hash, so the same keys used in another region get a fingerprint,
  // and with it a store, of their own.
  MonitorCredentials regional{{"key", "secret", "pass"}, "https://eea.okx.com"};
  EXPECT_EQ(fingerprint(regional), "2ef60ce345e5ae964cf10b1109efc57d0ac2939c05e31b2d53b1557044cf5702");
  MonitorCredentials escaped{{"k\xC3\xA9y", "s\"\\", "p\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"}, ""};
  EXPECT_EQ(fingerprint(escaped), "930dd863f0e1f6b35efcb95128e4a6abaadf1fc472577b0f498ab8919a03b211");
}

// For a "net" row the sign of pos picks the side and the size of notionalUsd is what counts: -3
// with 300 is 300 short, and 2 with -150.5 is 150.5 long, which with the 10 of the long row makes
// 160.5. A zero position adds nothing, yet its value must still be readable. One row with a
// missing or unreadable number or an unknown side makes the whole result unknown, so that a
// partial sum is never shown.
TEST(Exposure, SumsLongAndShortOrGivesUp) {
  static const struct {
    const char* rows;
    bool known;
    double long_value, short_value;
  } cases[] = {
      {R"([])", true, 0, 0},
      {R"([{"posSide": "net", "pos": "-3", "notionalUsd": "300"}])", true, 0, 300},
      {R"([{"posSide": "net", "pos": "2", "notionalUsd": "-150.5"}, {"posSide": "long", "pos": "1",
           "notionalUsd": "10"}, {"posSide": "short", "pos": "4", "notionalUsd": "40"}])", true, 160.5, 40},
      {R"([{"posSide": "long", "pos": "0", "notionalUsd": ""}])", false, 0, 0},
      {R"([{"posSide": "long", "pos": "0", "notionalUsd": "5"}])", true, 0, 0},
      {R"([{"posSide": "long", "pos": "1"}])", false, 0, 0},
      {R"([{"posSide": "long", "pos": "NaN", "notionalUsd": "5"}])", false, 0, 0},
      {R"([{"posSide": "both", "pos": "1", "notionalUsd": "5"}])", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto result = exposure(parse_json(c.rows));
    ASSERT_EQ(result.has_value(), c.known) << c.rows;
    // The expected sums mean nothing for an unknown result, and there is no value to read.
    if (!result) continue;
    EXPECT_DOUBLE_EQ(result->long_value, c.long_value) << c.rows;
    EXPECT_DOUBLE_EQ(result->short_value, c.short_value) << c.rows;
  }
}

// The fourth bill lies one millisecond before midnight in UTC+8 and so falls on 2025-03-01,
// although all the dated bills share one UTC day.
TEST(DailyPnl, GroupsCountedBillsByLocalDateAndCurrency) {
  // 2025-03-01 16:30 UTC is 2025-03-02 00:30 in UTC+8.
  Json bills = parse_json(R"([
    {"type": "2", "ccy": "USDT", "pnl": "1.5", "fee": "-0.2", "ts": "1740846600000"},
    {"type": "8", "ccy": "USDT", "balChg": "-0.1", "ts": "1740846600001"},
    {"type": "2", "ccy": "USDC", "pnl": "", "fee": "-0.01", "ts": "1740846600002"},
    {"type": "2", "ccy": "USDT", "pnl": "2", "fee": "-0.5", "ts": "1740844799999"},
    {"type": "1", "ccy": "USDT", "balChg": "1000", "ts": "1740846600000"},
    {"type": "2", "pnl": "1", "ts": "1740846600000"},
    {"type": "8", "ccy": "USDT", "balChg": "1", "ts": "yesterday"},
    {"type": "8", "ccy": "USDT", "balChg": "1"}
  ])");
  DailyResults result = daily_pnl(bills);
  // Left out are the bill of type 1, the one without a currency, and the two whose time is
  // unreadable or missing.
  EXPECT_EQ(result.excluded, 4);
  // For the first group 1.5 - 0.2 - 0.1 = 1.2, with the third amount taken from balChg of the type
  // 8 bill. An empty pnl counts as 0, and the bill still counts. Amounts are compared as exact
  // decimal text, so a binary rounding error would show.
  EXPECT_EQ(result.groups.dump(),
            R"([{"date":"2025-03-02","ccy":"USDT","pnl":"1.5","fee":"-0.2","funding":"-0.1","count":2,"net":"1.2"},)"
            R"({"date":"2025-03-02","ccy":"USDC","pnl":"0","fee":"-0.01","funding":"0","count":1,"net":"-0.01"},)"
            R"({"date":"2025-03-01","ccy":"USDT","pnl":"2","fee":"-0.5","funding":"0","count":1,"net":"1.5"}])");
}

TEST(LocalTime, DaysAndStampsInUtcPlusEight) {
  // 2025-03-10 10:00 in UTC+8 = 02:00 UTC.
  const double ten_am = 1741572000;
  EXPECT_EQ(period_start_seconds(ten_am, 1), 1741536000);               // 2025-03-10 00:00 UTC+8
  // The current day is included, so seven days reach back six midnights.
  EXPECT_EQ(period_start_seconds(ten_am, 7), 1741536000 - 6 * 86400);   // 2025-03-04 00:00 UTC+8
  EXPECT_EQ(period_start_seconds(1741535999.5, 1), 1741536000 - 86400);  // one moment before midnight
  // Takes milliseconds, unlike the other two functions, which take seconds.
  EXPECT_EQ(local_date(1741535999999), "2025-03-09");
  EXPECT_EQ(local_date(1741536000000), "2025-03-10");
  EXPECT_EQ(local_iso_time(ten_am), "2025-03-10T10:00:00+08:00");
  // A fraction is written with six digits, and left out altogether when it is zero.
  EXPECT_EQ(local_iso_time(ten_am + 0.25), "2025-03-10T10:00:00.250000+08:00");
  // Rounding to microseconds carries all the way up: the fraction becomes a full second, which
  // moves the time to midnight and the date to the next day.
  EXPECT_EQ(local_iso_time(1741535999.9999996), "2025-03-10T00:00:00+08:00");
}

}  // namespace
}  // namespace harbrook::monitor
