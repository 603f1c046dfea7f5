// The JSON reader on hostile input: documents nested without end are refused as
// malformed instead of recursing until the stack runs out (which killed the
// reading process), and numbers read as what they say even where the parsing
// library's own conversion went wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/json.h"
#include "testing/temp_dir.h"

namespace harbrook {
namespace {

// Writes depth openers, then inner, then depth closers, so nested(2, '[', ']') gives "[[]]" and
// depth is exactly the number of levels. The text is built without recursion, so only the reader
// is put under strain.
std::string nested(size_t depth, char open, char close, const std::string& inner = "") {
  std::string text(depth, open);
  text += inner;
  text += std::string(depth, close);
  return text;
}

TEST(DeepDocumentTest, NestingBeyondTheLimitIsMalformed) {
  // 256 levels is the last accepted depth. The round trip also shows that the writer's output for
  // such a document stays within what the reader takes.
  const Json deepest = parse_json(nested(256, '[', ']'));
  EXPECT_EQ(parse_json(write_json(deepest)), deepest);

  static const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one level too deep", nested(257, '[', ']')},
      {"arrays, a million deep", nested(1000000, '[', ']')},
      {"arrays, unclosed", std::string(300000, '[')},
      {"keyed objects", [] {
         std::string text;
         // Each round opens an object and leaves its key waiting for a value. Two rounds, the "1"
         // and two closers would read {"a":{"a":1}}.
         for (int i = 0; i < 100000; ++i) text += "{\"a\":";
         return text + "1" + std::string(100000, '}');
       }()},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const JsonError& e) {
      // The message matters, not just the type: the unclosed arrays are malformed anyway, and only
      // this text shows that the depth limit refused them.
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << c.name;
    }
  }
}

TEST(DeepDocumentTest, ReadJsonRaisesForADeepFile) {
  testing::TempDir dir;
  testing::write_file(dir / "deep.json", nested(500000, '[', ']'));
  EXPECT_THROW(read_json(dir / "deep.json", Json::object()), JsonError);
}

TEST(JsonNumberTest, NumbersReadAsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  static const struct {
    const char* text;
    double value;
    bool negative_zero;
  } cases[] = {
      {"0.00000000000000000000000000000000000", 0.0, false},  // was 1.46e-244
      {"-0.00000000000000000000000000", 0.0, true},           // was +1.7e-195
      {"0.000000000000000000000000000000000001", 1e-36, false},
      {"1.00000000000000000000000000000000000000000000001", 1.0, false},
      {"1e-400", 0.0, false},
      {"2.4703282292062327e-324", 0.0, false},  // just under half the smallest subnormal
      {"0.1", 0.1, false},
      {"1.7976931348623157e308", 1.7976931348623157e308, false},
      {"-Infinity", -inf, false},
  };
  for (const auto& c : cases) {
    // The brackets make each number an array element. Element 0 is copied out before the temporary
    // array is destroyed.
    const Json value = parse_json(std::string("[") + c.text + "]")[0];
    ASSERT_TRUE(value.is_number_float()) << c.text;
    EXPECT_EQ(value.get<double>(), c.value) << c.text;
    // 0.0 and -0.0 compare equal, so the check above cannot tell them apart; only the sign bit
    // can.
    EXPECT_EQ(std::signbit(value.get<double>()), c.negative_zero || c.value < 0) << c.text;
  }
  // NaN is unequal even to itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(parse_json("[NaN]")[0].get<double>()));
  // Too large for a double: refused (was read as NaN).
  EXPECT_THROW(parse_json("[1.8e308]"), JsonError);
  // Overflow raises while underflow does not: 1e-400 in the table reads as 0.0.
  EXPECT_THROW(parse_json("[1e400]"), JsonError);
}

TEST(JsonNumberTest, IntegersKeepTheirKinds) {
  static const struct {
    const char* text;
    const char* kind;  // "int", "uint" or "float"
  } cases[] = {
      {"-0", "int"},
      {"4294967295", "int"},
      {"4294967296", "uint"},
      {"18446744073709551615", "uint"},
      {"18446744073709551616", "float"},
      {"-9223372036854775808", "int"},
      {"-9223372036854775809", "float"},
      {"3.0", "float"},
  };
  for (const auto& c : cases) {
    const Json value = parse_json(std::string("[") + c.text + "]")[0];
    // Unsigned must be asked first, because the library's is_number_integer() is also true for
    // unsigned values. The table has 4294967295 as signed, 4294967296 as unsigned, and integers
    // outside the 64-bit ranges as float.
    const char* kind = value.is_number_unsigned() ? "uint" : value.is_number_integer() ? "int" : "float";
    EXPECT_STREQ(kind, c.kind) << c.text;
  }
  // The kind alone would not reveal a rounded value, so both 64-bit extremes are compared exactly.
  EXPECT_EQ(parse_json("[18446744073709551615]")[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(parse_json("[-9223372036854775808]")[0].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace harbrook
