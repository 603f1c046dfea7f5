#include "core/decimal.h"

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "core/json.h"

namespace harbrook {

namespace {

constexpr std::int64_t kMaxParsedExponent = 1000000;

// 10^n, cached for the small powers that ordinary quantities need.
const mpz_class& power_of_ten(std::int64_t n) {
  static const std::vector<mpz_class> cache = [] {
    std::vector<mpz_class> powers(80);
    powers[0] = 1;
    for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  if (n < static_cast<std::int64_t>(cache.size())) return cache[static_cast<size_t>(n)];
  thread_local mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return big;
}

// Number of decimal digits of |x| (1 for zero).
std::int64_t digit_count(const mpz_class& x) {
  if (sgn(x) == 0) return 1;
  auto n = static_cast<std::int64_t>(mpz_sizeinbase(x.get_mpz_t(), 10));
  // sizeinbase may overstate by one.
  if (n > 1 && mpz_cmpabs(x.get_mpz_t(), power_of_ten(n - 1).get_mpz_t()) < 0) --n;
  return n;
}

// Divides `coefficient` by 10^drop (drop > 0) and rounds the quotient by `mode`.
mpz_class round_off(const mpz_class& coefficient, std::int64_t drop, Rounding mode) {
  const mpz_class& divisor = power_of_ten(drop);
  mpz_class quotient, remainder;
  // Truncating division: quotient toward zero, remainder with the dividend's sign.
  mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), coefficient.get_mpz_t(), divisor.get_mpz_t());
  if (sgn(remainder) == 0) return quotient;
  int direction = sgn(coefficient);
  bool away = false;
  switch (mode) {
    case Rounding::kDown:
      away = false;
      break;
    case Rounding::kFloor:
      away = direction < 0;
      break;
    case Rounding::kCeiling:
      away = direction > 0;
      break;
    case Rounding::kHalfUp:
    case Rounding::kHalfEven: {
      mpz_class twice = abs(remainder) * 2;
      int half = cmp(twice, divisor);
      if (half != 0) {
        away = half > 0;
      } else {
        away = mode == Rounding::kHalfUp || mpz_odd_p(quotient.get_mpz_t());
      }
      break;
    }
  }
  if (away) quotient += direction;
  return quotient;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::string_view strip(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Decimal::Decimal(long value) : coefficient_(value) {}

Decimal::Decimal(mpz_class coefficient, std::int64_t exponent)
    : coefficient_(std::move(coefficient)), exponent_(exponent) {}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  text = strip(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  std::int64_t fraction_digits = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (is_digit(c)) {
      digits.push_back(c);
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    size_t start = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > kMaxParsedExponent) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  exponent -= fraction_digits;
  if (exponent < -2 * kMaxParsedExponent) return std::nullopt;
  // Leading zeros are harmless to GMP; strip them so huge zero runs stay cheap.
  size_t first = digits.find_first_not_of('0');
  mpz_class coefficient;
  if (first != std::string::npos) coefficient.set_str(digits.c_str() + first, 10);
  if (negative) coefficient = -coefficient;
  return Decimal(std::move(coefficient), exponent);
}

bool Decimal::is_non_finite_text(std::string_view text) {
  text = strip(text);
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (iequals(text, "inf") || iequals(text, "infinity")) return true;
  if (!text.empty() && (text[0] == 's' || text[0] == 'S')) text.remove_prefix(1);
  if (text.size() < 3 || !iequals(text.substr(0, 3), "nan")) return false;
  // NaN may carry a diagnostic payload of digits.
  for (char c : text.substr(3)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("not a finite number");
  return *parse(number_text(value));
}

Decimal& Decimal::fit() {
  std::int64_t digits = digit_count(coefficient_);
  if (digits <= kPrecision) return *this;
  std::int64_t drop = digits - kPrecision;
  coefficient_ = round_off(coefficient_, drop, Rounding::kHalfEven);
  exponent_ += drop;
  // 99..9 rounded up gains a digit: keep 28 digits by moving the exponent.
  if (mpz_cmpabs(coefficient_.get_mpz_t(), power_of_ten(kPrecision).get_mpz_t()) == 0) {
    coefficient_ /= 10;
    ++exponent_;
  }
  return *this;
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  if (a.exponent_ == b.exponent_) return Decimal(a.coefficient_ + b.coefficient_, a.exponent_).fit();
  const Decimal& high = a.exponent_ > b.exponent_ ? a : b;  // larger exponent
  const Decimal& low = a.exponent_ > b.exponent_ ? b : a;
  // A zero `high` has no rounding position below which `low` could vanish:
  // the sum is `low` as it stands (aligned to the smaller exponent, its own).
  if (sgn(high.coefficient_) == 0) return Decimal(low.coefficient_, low.exponent_).fit();
  // When `low` lies entirely below the rounding position of the result, only its
  // sign matters for rounding: replace it by a single unit far enough down, as
  // the reference arithmetic does, instead of aligning millions of digits.
  std::int64_t high_digits = digit_count(high.coefficient_);
  std::int64_t floor_exp = high.exponent_ + std::min<std::int64_t>(-1, high_digits - Decimal::kPrecision - 2);
  mpz_class low_coefficient = low.coefficient_;
  std::int64_t low_exponent = low.exponent_;
  if (sgn(low.coefficient_) != 0 && digit_count(low.coefficient_) + low.exponent_ - 1 < floor_exp) {
    low_coefficient = sgn(low.coefficient_);
    low_exponent = floor_exp;
  }
  mpz_class sum = high.coefficient_ * power_of_ten(high.exponent_ - low_exponent) + low_coefficient;
  return Decimal(std::move(sum), low_exponent).fit();
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  return Decimal(a.coefficient_ * b.coefficient_, a.exponent_ + b.exponent_).fit();
}

Decimal operator/(const Decimal& a, const Decimal& b) {
  if (sgn(b.coefficient_) == 0) throw std::domain_error("decimal division by zero");
  std::int64_t ideal = a.exponent_ - b.exponent_;
  if (sgn(a.coefficient_) == 0) return Decimal(mpz_class(0), ideal);
  // Long division to kPrecision + 1 or + 2 digits; a non-zero remainder sets a
  // sticky last digit so that half-even rounding of the quotient is correct.
  std::int64_t shift = digit_count(b.coefficient_) - digit_count(a.coefficient_) + Decimal::kPrecision + 1;
  std::int64_t exponent = ideal - shift;
  mpz_class dividend = abs(a.coefficient_);
  mpz_class divisor = abs(b.coefficient_);
  if (shift >= 0) {
    dividend *= power_of_ten(shift);
  } else {
    divisor *= power_of_ten(-shift);
  }
  mpz_class quotient, remainder;
  mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), dividend.get_mpz_t(), divisor.get_mpz_t());
  if (sgn(remainder) != 0) {
    if (mpz_divisible_ui_p(quotient.get_mpz_t(), 5)) quotient += 1;
  } else {
    // Exact: move toward the natural exponent by dropping trailing zeros.
    while (exponent < ideal && mpz_divisible_ui_p(quotient.get_mpz_t(), 10)) {
      quotient /= 10;
      ++exponent;
    }
  }
  if (sgn(a.coefficient_) != sgn(b.coefficient_)) quotient = -quotient;
  return Decimal(std::move(quotient), exponent).fit();
}

Decimal Decimal::operator-() const { return Decimal(-coefficient_, exponent_); }

Decimal Decimal::abs() const { return Decimal(::abs(coefficient_), exponent_); }

int Decimal::compare(const Decimal& a, const Decimal& b) {
  int sa = sgn(a.coefficient_);
  int sb = sgn(b.coefficient_);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: the position of the leading digit decides unless it is equal.
  std::int64_t lead_a = digit_count(a.coefficient_) + a.exponent_;
  std::int64_t lead_b = digit_count(b.coefficient_) + b.exponent_;
  if (lead_a != lead_b) return (lead_a < lead_b ? -1 : 1) * sa;
  int c;
  if (a.exponent_ == b.exponent_) {
    c = cmp(a.coefficient_, b.coefficient_);
  } else if (a.exponent_ > b.exponent_) {
    c = cmp(mpz_class(a.coefficient_ * power_of_ten(a.exponent_ - b.exponent_)), b.coefficient_);
  } else {
    c = cmp(a.coefficient_, mpz_class(b.coefficient_ * power_of_ten(b.exponent_ - a.exponent_)));
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Decimal Decimal::floor_to_multiple(const Decimal& step) const {
  if (step.sign() <= 0) throw std::invalid_argument("step must be positive");
  std::int64_t common = std::min(exponent_, step.exponent_);
  mpz_class value = coefficient_ * power_of_ten(exponent_ - common);
  mpz_class unit = step.coefficient_ * power_of_ten(step.exponent_ - common);
  mpz_class count;
  mpz_fdiv_q(count.get_mpz_t(), value.get_mpz_t(), unit.get_mpz_t());
  return Decimal(count * step.coefficient_, step.exponent_);
}

bool Decimal::is_multiple_of(const Decimal& step) const {
  if (step.is_zero()) return false;
  std::int64_t common = std::min(exponent_, step.exponent_);
  mpz_class value = coefficient_ * power_of_ten(exponent_ - common);
  mpz_class unit = step.coefficient_ * power_of_ten(step.exponent_ - common);
  return mpz_divisible_p(value.get_mpz_t(), unit.get_mpz_t()) != 0;
}

Decimal Decimal::quantize(int decimals, Rounding mode) const {
  std::int64_t target = -static_cast<std::int64_t>(decimals);
  if (exponent_ >= target) return Decimal(coefficient_ * power_of_ten(exponent_ - target), target);
  return Decimal(round_off(coefficient_, target - exponent_, mode), target);
}

Decimal Decimal::to_integral(Rounding mode) const {
  if (exponent_ >= 0) return *this;
  return Decimal(round_off(coefficient_, -exponent_, mode), 0);
}

Decimal Decimal::normalized() const {
  if (is_zero()) return Decimal();
  Decimal out(coefficient_, exponent_);
  out.fit();
  while (mpz_divisible_ui_p(out.coefficient_.get_mpz_t(), 10)) {
    out.coefficient_ /= 10;
    ++out.exponent_;
  }
  return out;
}

double Decimal::to_double() const {
  // strtod rounds correctly from any decimal text.
  return std::strtod(text().c_str(), nullptr);
}

bool Decimal::exact_as_double() const {
  double value = to_double();
  return std::isfinite(value) && from_double(value) == *this;
}

std::string Decimal::text() const {
  std::string digits = mpz_class(::abs(coefficient_)).get_str();
  auto length = static_cast<std::int64_t>(digits.size());
  std::int64_t left_digits = exponent_ + length;
  // Positional when there is no positive exponent and the value is not tiny.
  std::int64_t dot = exponent_ <= 0 && left_digits > -6 ? left_digits : 1;
  std::string out = sgn(coefficient_) < 0 ? "-" : "";
  if (dot <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dot), '0');
    out += digits;
  } else if (dot >= length) {
    out += digits;
    out.append(static_cast<size_t>(dot - length), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dot));
    out += '.';
    out += digits.substr(static_cast<size_t>(dot));
  }
  if (left_digits != dot) {
    std::int64_t e = left_digits - dot;
    out += e < 0 ? "E-" : "E+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string Decimal::plain_text() const {
  std::string digits = mpz_class(::abs(coefficient_)).get_str();
  std::string out = sgn(coefficient_) < 0 ? "-" : "";
  if (exponent_ >= 0) {
    out += digits;
    if (sgn(coefficient_) != 0) out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  auto fraction = static_cast<size_t>(-exponent_);
  if (digits.size() <= fraction) {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
  } else {
    out += digits.substr(0, digits.size() - fraction);
    out += '.';
    out += digits.substr(digits.size() - fraction);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Decimal& value) { return out << value.text(); }

}  // namespace harbrook
