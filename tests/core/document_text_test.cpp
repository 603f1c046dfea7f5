// DocumentText against write_json of the same edits made on a Json value: the
// text must stay byte for byte the document form through any mix of edits.
#include "core/document_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "core/errors.h"

namespace harbrook {
namespace {

Json record(int n) {
  Json r = parse_json(R"({"in_position": true, "fill_prices": [100.5, 99.8], "guard": null,
                          "config": {"sz": 1, "martingale": {"intervals": []}}, "note": "引号\"与换行\n"})");
  r["layer_idx"] = n;
  if (n % 3 == 0) r["fill_prices"] = Json::array();
  if (n % 4 == 0) r = Json::object();
  return r;
}

TEST(DocumentTextTest, EveryEditKeepsTheDocumentForm) {
  // Starting points: empty, table missing, table empty, table not an object,
  // table before and after other members.
  const char* starts[] = {
      "{}",
      R"({"other": [1, 2.5, "x"]})",
      R"({"symbol_states": {}, "tail": {"a": 1}})",
      R"({"head": 1, "symbol_states": [1, 2], "tail": true})",
      R"({"head": {"k": "v"}, "symbol_states": {"A": {"x": 1}, "B": {}}, "tail": null})",
  };
  std::mt19937 random(7);
  for (const char* start : starts) {
    Json expected = parse_json(start);
    DocumentText text("symbol_states");
    text.assign(expected);
    ASSERT_EQ(text.text(), write_json(expected)) << start;
    for (int step = 0; step < 300; ++step) {
      const std::string name = std::string(1, static_cast<char>('A' + random() % 6));
      switch (random() % 4) {
        case 0:
        case 1:
          if (!expected.contains("symbol_states") || !expected["symbol_states"].is_object()) {
            expected["symbol_states"] = Json::object();
          }
          expected["symbol_states"][name] = record(step);
          text.set_entry(name, record(step));
          break;
        case 2:
          if (expected.contains("symbol_states") && expected["symbol_states"].is_object()) {
            expected["symbol_states"].erase(name);
          }
          text.remove_entry(name);
          break;
        default: {
          const std::string key = step % 2 ? "head" : "member" + name;
          expected[key] = record(step);
          text.set_member(key, record(step));
        }
      }
      ASSERT_EQ(text.text(), write_json(expected)) << start << " after step " << step;
    }
  }
}

TEST(DocumentTextTest, UnwritableValuesChangeNothing) {
  DocumentText text("symbols");
  text.assign(parse_json(R"({"symbols": {"A": 1}, "heartbeat": 2.0})"));
  const std::string before = text.text();
  EXPECT_THROW(text.set_entry("A", Json(std::nan(""))), JsonError);
  EXPECT_THROW(text.set_entry("B", Json(std::nan(""))), JsonError);
  EXPECT_THROW(text.set_member("heartbeat", Json(INFINITY)), JsonError);
  EXPECT_THROW(text.set_member("symbols", Json::object()), std::invalid_argument);
  EXPECT_EQ(text.text(), before);
  EXPECT_EQ(text.entry_names(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace harbrook
