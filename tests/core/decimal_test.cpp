#include "core/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace harbrook {
namespace {

Decimal dec(const char* text) {
  std::optional<Decimal> value = Decimal::parse(text);
  if (!value) throw std::invalid_argument(text);
  return *value;
}

TEST(DecimalTest, ParsesTextAsWritten) {
  static const struct {
    const char* in;
    const char* text;
    const char* plain;
  } cases[] = {
      {"100.0", "100.0", "100.0"},   {"2", "2", "2"},           {"2.50", "2.50", "2.50"},
      {"1e-08", "1E-8", "0.00000001"}, {"1E+2", "1E+2", "100"},  {"-1.50E+3", "-1.50E+3", "-1500"},
      {"0.000001", "0.000001", "0.000001"}, {"0.0000001", "1E-7", "0.0000001"},
      {"123E-10", "1.23E-8", "0.0000000123"}, {" 7 ", "7", "7"},   {".5", "0.5", "0.5"},
      {"5.", "5", "5"},              {"+0.10", "0.10", "0.10"}, {"-0", "0", "0"},
      {"0.00", "0.00", "0.00"},      {"007", "7", "7"},
  };
  for (const auto& c : cases) {
    Decimal d = dec(c.in);
    EXPECT_EQ(d.text(), c.text) << c.in;
    EXPECT_EQ(d.plain_text(), c.plain) << c.in;
  }
  for (const char* bad : {"", "abc", "1.2.3", "1e", "e5", "--1", "1 2", "0x10", "1_000", "NaN", "Infinity", ".",
                          "1e+9999999"}) {
    EXPECT_FALSE(Decimal::parse(bad).has_value()) << '"' << bad << '"';
  }
  for (const char* special : {"NaN", "-nan", "sNaN", "Infinity", "-inf", "+INF", " nan "}) {
    EXPECT_TRUE(Decimal::is_non_finite_text(special)) << special;
  }
  for (const char* other : {"abc", "1", "nano", "infinite", ""}) EXPECT_FALSE(Decimal::is_non_finite_text(other)) << other;
}

TEST(DecimalTest, ArithmeticMatchesTwentyEightDigitContext) {
  static const struct {
    const char *a, *b, *product, *quotient, *sum, *difference;
  } cases[] = {
      {"0.1", "3", "0.3", "0.03333333333333333333333333333", "3.1", "-2.9"},
      {"1", "3", "3", "0.3333333333333333333333333333", "4", "-2"},
      {"2", "3", "6", "0.6666666666666666666666666667", "5", "-1"},
      {"100.0", "1", "100.0", "100.0", "101.0", "99.0"},
      {"1e-08", "1", "1E-8", "1E-8", "1.00000001", "-0.99999999"},
      {"0.30", "0.1", "0.030", "3.0", "0.40", "0.20"},
      {"12345678901234567890.123456789", "98765.4321", "1219326311248285321124828.532",
       "124999998873437.4999015820312", "12345678901234666655.55555679", "12345678901234469124.69135679"},
  };
  for (const auto& c : cases) {
    Decimal a = dec(c.a), b = dec(c.b);
    EXPECT_EQ((a * b).text(), c.product) << c.a << " * " << c.b;
    EXPECT_EQ((a / b).text(), c.quotient) << c.a << " / " << c.b;
    EXPECT_EQ((a + b).text(), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ((a - b).text(), c.difference) << c.a << " - " << c.b;
  }
  EXPECT_EQ((dec("10") / dec("4")).text(), "2.5");
  EXPECT_EQ((dec("1.00") / dec("0.5")).text(), "2.0");
  EXPECT_EQ((dec("1") / dec("7")).text(), "0.1428571428571428571428571429");
  EXPECT_EQ((dec("-1") / dec("8")).text(), "-0.125");
  // Rounding that carries into a new digit, and operands far apart.
  EXPECT_EQ((dec("9999999999999999999999999999") + dec("0.5")).text(), "1.000000000000000000000000000E+28");
  EXPECT_EQ((dec("1") + dec("1e-40")).text(), "1.000000000000000000000000000");
  EXPECT_EQ((dec("1e30") - dec("1")).text(), "1.000000000000000000000000000E+30");
  EXPECT_EQ((dec("1e-900000") + dec("1e900000")).text(), "1.000000000000000000000000000E+900000");
  EXPECT_THROW(dec("1") / Decimal(), std::domain_error);
}

TEST(DecimalTest, AddingZeroKeepsTheOtherOperandExactly) {
  static const struct {
    const char *a, *b, *sum, *difference;
  } cases[] = {
      {"0", "1E-30", "1E-30", "-1E-30"},
      {"0.000", "1E-30", "1E-30", "-1E-30"},
      {"0", "-2.5E-40", "-2.5E-40", "2.5E-40"},
      {"1E-30", "0", "1E-30", "1E-30"},
      {"0E+5", "1.5", "1.5", "-1.5"},
      {"0E-50", "1E-30", "1.00000000000000000000E-30", "-1.00000000000000000000E-30"},
      {"0.00", "0", "0.00", "0.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((dec(c.a) + dec(c.b)).text(), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ((dec(c.a) - dec(c.b)).text(), c.difference) << c.a << " - " << c.b;
  }
}

TEST(DecimalTest, ComparesByValue) {
  EXPECT_EQ(dec("2.50"), dec("2.5"));
  EXPECT_EQ(dec("1E+2"), Decimal(100));
  EXPECT_LT(dec("0.1"), dec("0.10000000000000000000001"));
  EXPECT_LT(dec("-3"), dec("-2.99"));
  EXPECT_GT(dec("1e-7"), Decimal());
  EXPECT_LT(dec("-1e5"), dec("1e-5"));
  EXPECT_NE(dec("0.3"), Decimal::from_double(0.1) * Decimal(3) + dec("1e-20"));
  EXPECT_EQ(Decimal(), dec("0.000"));
}

TEST(DecimalTest, DoublesGoThroughTheirShortestText) {
  EXPECT_EQ(Decimal::from_double(0.1), dec("0.1"));
  EXPECT_EQ(Decimal::from_double(0.1).text(), "0.1");
  EXPECT_EQ(Decimal::from_double(100.0).text(), "100.0");
  EXPECT_EQ(Decimal::from_double(1e-08).plain_text(), "0.00000001");
  EXPECT_EQ(Decimal::from_double(0.30000000000000004).text(), "0.30000000000000004");
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);

  EXPECT_EQ((Decimal::from_double(0.1) * Decimal(3)).to_double(), 0.3);
  EXPECT_TRUE(dec("0.3").exact_as_double());
  EXPECT_TRUE(dec("3.000").exact_as_double());
  EXPECT_FALSE(dec("0.1000000000000000000001").exact_as_double());
  EXPECT_FALSE(dec("1e400").exact_as_double());
}

TEST(DecimalTest, RoundsAndFloorsToSteps) {
  static const struct {
    const char* value;
    int decimals;
    Rounding mode;
    const char* result;
  } cases[] = {
      {"2.675", 2, Rounding::kHalfEven, "2.68"}, {"2.665", 2, Rounding::kHalfEven, "2.66"},
      {"-2.5", 0, Rounding::kHalfEven, "-2"},    {"1.5", 3, Rounding::kHalfEven, "1.500"},
      {"2.665", 2, Rounding::kHalfUp, "2.67"},   {"-2.661", 2, Rounding::kFloor, "-2.67"},
      {"2.661", 2, Rounding::kCeiling, "2.67"},  {"-2.669", 2, Rounding::kDown, "-2.66"},
      {"1234", -2, Rounding::kHalfEven, "1.2E+3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec(c.value).quantize(c.decimals, c.mode).text(), c.result) << c.value << " @" << c.decimals;
  }
  EXPECT_EQ(dec("2.57").floor_to_multiple(dec("0.10")).text(), "2.50");
  EXPECT_EQ(dec("2.5").floor_to_multiple(dec("1")).text(), "2");
  EXPECT_EQ(dec("0.5").floor_to_multiple(dec("1")).text(), "0");
  EXPECT_EQ(dec("-0.5").floor_to_multiple(dec("1")).text(), "-1");
  EXPECT_TRUE(dec("1.5").is_multiple_of(dec("0.1")));
  EXPECT_FALSE(dec("1.5").is_multiple_of(dec("1")));
  EXPECT_TRUE(dec("300").is_multiple_of(dec("1E+2")));
  EXPECT_FALSE(dec("1").is_multiple_of(Decimal()));
  EXPECT_EQ(dec("2.500").normalized().text(), "2.5");
  EXPECT_EQ(dec("100").normalized().text(), "1E+2");
  EXPECT_EQ(dec("0.000").normalized().text(), "0");
  EXPECT_EQ(dec("1177774121547280385280841485253888539336E-11").normalized().text(),
            "1.177774121547280385280841485E+28");
  EXPECT_EQ(dec("-7.5").to_integral(Rounding::kFloor).text(), "-8");
}

}  // namespace
}  // namespace harbrook
