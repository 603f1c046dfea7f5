#pragma once
// Exact decimal numbers for quantities and prices: a signed integer coefficient
// and a base-10 exponent, value = coefficient * 10^exponent. Never binary
// floating point.
//
// Arithmetic follows the general decimal arithmetic rules with a context of 28
// significant digits and half-even rounding (what the exchange's quantities and
// our stored documents need): results that fit in 28 digits are exact and keep
// their natural exponent (0.1 * 3 is 0.3, 100.0 * 1 is 100.0); longer results
// are rounded to 28 digits. Comparison is by value (2.50 == 2.5).
//
// Only finite values exist: the texts NaN/Infinity do not parse (see
// is_non_finite_text), and zero carries no sign. Exponents beyond +-1000000 are
// refused when parsing so that no text can ask for absurd amounts of memory.
//
// Texts:
//   text()        the scientific form of the reference decimal arithmetic
//                 ("1.5", "100.0", "1E-8", "1E+2"), as in messages to users
//   plain_text()  positional, never an exponent ("0.00000001", "100")
//
// Values are immutable and cheap to copy for typical quantities; thread-compatible.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace harbrook {

enum class Rounding {
  kHalfEven,  // banker's rounding, the default everywhere
  kHalfUp,    // ties away from zero
  kFloor,     // toward negative infinity
  kCeiling,   // toward positive infinity
  kDown,      // toward zero
};

class Decimal {
 public:
  static constexpr int kPrecision = 28;

  Decimal() = default;  // 0
  Decimal(long value);  // NOLINT: exact integers convert implicitly
  Decimal(int value) : Decimal(static_cast<long>(value)) {}
  Decimal(double) = delete;  // doubles go through from_double, never their binary value

  // Decimal text as written (keeps the exponent: "100.0" has one fractional
  // digit): optional sign, digits with an optional point, optional exponent
  // (e/E, optional sign); white space around it is ignored. nullopt for anything
  // else, including NaN and infinities.
  static std::optional<Decimal> parse(std::string_view text);

  // True for the texts that decimal arithmetic reads as NaN or an infinity
  // ("NaN", "-Infinity", "inf", "sNaN", any case): callers that must tell "not a
  // number at all" from "not finite" ask this after parse() failed.
  static bool is_non_finite_text(std::string_view text);

  // The decimal of a double's shortest round-trip text (0.1 is exactly 1/10,
  // 1.0 is "1.0"). Throws std::invalid_argument for NaN and infinities.
  static Decimal from_double(double value);

  // Arithmetic rounded to 28 significant digits, half-even.
  // Division by zero throws std::domain_error.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  Decimal operator-() const;
  Decimal abs() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return compare(a, b) <=> 0; }

  // -1, 0 or 1.
  int sign() const { return sgn(coefficient_); }
  bool is_zero() const { return sign() == 0; }

  // The largest whole multiple of `step` that is not above this value, computed
  // exactly and written with the step's exponent (2.57 to a step of 0.10 gives
  // 2.50). REQUIRES: step > 0.
  Decimal floor_to_multiple(const Decimal& step) const;
  // True when this value is an exact whole multiple of `step` (remainder 0).
  // False for a zero step.
  bool is_multiple_of(const Decimal& step) const;

  // The value with exactly `decimals` fractional digits (negative: rounded to
  // tens, hundreds, ...), padded with zeros or rounded by `mode`. Exact: not
  // limited to 28 digits.
  Decimal quantize(int decimals, Rounding mode = Rounding::kHalfEven) const;
  // The nearest whole number by `mode`, exponent 0 (or the original exponent
  // when it is already positive).
  Decimal to_integral(Rounding mode = Rounding::kHalfEven) const;
  // Rounded to 28 digits, then trailing zeros removed ("2.500" -> "2.5", "100" -> "1E+2").
  Decimal normalized() const;

  // The nearest double (correctly rounded; may overflow to an infinity).
  double to_double() const;
  // True when to_double() is finite and its shortest text reads back as a
  // decimal equal to this one: the value survives being stored as a double.
  bool exact_as_double() const;

  std::string text() const;
  std::string plain_text() const;

  const mpz_class& coefficient() const { return coefficient_; }
  std::int64_t exponent() const { return exponent_; }

 private:
  Decimal(mpz_class coefficient, std::int64_t exponent);
  static int compare(const Decimal& a, const Decimal& b);
  // Rounds to kPrecision significant digits, half-even.
  Decimal& fit();

  mpz_class coefficient_;  // signed
  std::int64_t exponent_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Decimal& value);  // text()

}  // namespace harbrook
