#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {
namespace {

TEST(NumberTextTest, MatchesShortestRoundTripForm) {
  static const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},         {1.0, "1.0"},           {100.0, "100.0"},
      {0.5, "0.5"},         {1e-08, "1e-08"},       {0.0001, "0.0001"},
      {0.00012, "0.00012"}, {1.5e-05, "1.5e-05"},   {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},                 {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},       {0.0, "0.0"},           {-0.0, "-0.0"},
      {1.2345e+20, "1.2345e+20"},                   {0.30000000000000004, "0.30000000000000004"},
      {1e100, "1e+100"},    {5e-324, "5e-324"},     {1000000000.0, "1000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
  EXPECT_EQ(number_text(std::nan("")), "NaN");
  EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(HoldsValueTest, EmptyTextCountsAsNoValue) {
  static const struct {
    const char* json;
    bool holds;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false},    {"0.0", false}, {"\"\"", false}, {"[]", false},
      {"{}", false},   {"true", true},   {"-1", true},    {"0.5", true},  {"\"0\"", true}, {"\" \"", true},
      {"[0]", true},   {"{\"a\": null}", true},          {"18446744073709551615", true},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_value(parse_json(c.json)), c.holds) << c.json;
}

TEST(NumberTextTest, KeepsIntegersApartFromFloats) {
  EXPECT_EQ(number_text(parse_json("1")), "1");
  EXPECT_EQ(number_text(parse_json("1.0")), "1.0");
  EXPECT_EQ(number_text(parse_json("-7")), "-7");
  EXPECT_EQ(number_text(parse_json("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(number_text(parse_json("1e2")), "100.0");
}

TEST(NumberTextTest, ShortFormForMessages) {
  static const struct {
    double value;
    const char* text;
  } cases[] = {{1e-08, "1e-08"}, {1e9, "1e+09"}, {1e12, "1e+12"}, {604800, "604800"},
               {0, "0"},         {0.99, "0.99"}, {125, "125"},     {1e-06, "1e-06"}};
  for (const auto& c : cases) EXPECT_EQ(short_number_text(c.value), c.text) << c.text;
}

TEST(ParseJsonTest, AcceptsNonFiniteTokensAndKeepsOrder) {
  Json doc = parse_json(R"({"b": NaN, "a": [Infinity, -Infinity], "c": {"z": 1, "y": 2}})");
  EXPECT_TRUE(std::isnan(doc["b"].get<double>()));
  EXPECT_TRUE(std::isinf(doc["a"][0].get<double>()));
  EXPECT_EQ(doc.begin().key(), "b");
  EXPECT_EQ(doc["c"].begin().key(), "z");
}

TEST(ParseJsonTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  Json doc = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(inline_json(doc), R"({"a": 3, "b": 2})");
}

TEST(ParseJsonTest, RejectsMalformedDocuments) {
  for (const char* text : {"{", "", "[1,]", "{\"a\":1} x", "\xef\xbb\xbf{}", "\"\xff\"", "{'a':1}"}) {
    EXPECT_THROW(parse_json(text), JsonError) << text;
  }
}

TEST(ParseJsonTest, SurrogateEscapesMustPairUp) {
  // A lone surrogate would decode to bytes that are not UTF-8, so the document
  // could not be written and read back.
  for (const char* text : {R"("\udd20")", R"({"\udc00": 1})", R"("a\ud800")", R"("\ud800\u0041")"}) {
    EXPECT_THROW(parse_json(text), JsonError) << text;
  }
  Json pair = parse_json(R"({"k": "\ud83d\ude00"})");
  EXPECT_EQ(pair["k"].get<std::string>(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_json(write_json(pair)), pair);
}

TEST(WriteJsonTest, DocumentForm) {
  Json doc = parse_json(R"({"symbol_delay":0.5,"symbols":{"BTC":{"n":[1,2.0],"e":[],"o":{}}},"名":"é"})");
  EXPECT_EQ(write_json(doc),
            "{\n"
            "  \"symbol_delay\": 0.5,\n"
            "  \"symbols\": {\n"
            "    \"BTC\": {\n"
            "      \"n\": [\n"
            "        1,\n"
            "        2.0\n"
            "      ],\n"
            "      \"e\": [],\n"
            "      \"o\": {}\n"
            "    }\n"
            "  },\n"
            "  \"名\": \"é\"\n"
            "}");
}

TEST(WriteJsonTest, RefusesNonFiniteNumbers) {
  EXPECT_THROW(write_json(parse_json("[NaN]")), JsonError);
  EXPECT_THROW(write_json(parse_json("{\"a\": -Infinity}")), JsonError);
}

TEST(CanonicalJsonTest, SortsKeysAndEscapes) {
  Json doc = parse_json(R"({"b":1,"a":"é","c":[true,false,null,1.0,1e-08],"d":"q\"\\\n\r\t\b\f\u0001"})");
  EXPECT_EQ(canonical_json(doc),
            "{\"a\":\"é\",\"b\":1,\"c\":[true,false,null,1.0,1e-08],\"d\":\"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001\"}");
}

TEST(CanonicalJsonTest, SortsByCodePointAtEveryDepth) {
  Json doc = parse_json(R"({"é":{"b":1,"B":2},"z":0,"Z":0})");
  EXPECT_EQ(canonical_json(doc), R"({"Z":0,"z":0,"é":{"B":2,"b":1}})");
}

}  // namespace
}  // namespace harbrook
