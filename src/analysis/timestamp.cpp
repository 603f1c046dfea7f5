#include "analysis/timestamp.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.h"

namespace harbrook::analysis {
namespace {

const char kMissing[] = "分析时间缺失";
const char kNoOffset[] = "分析时间缺少时区";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// A cursor over the text; every reader returns nullopt/false without moving on
// a mismatch where that matters to the caller.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  std::optional<int> digits(size_t count) {
    if (pos_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  bool digit_next() const { return peek() >= '0' && peek() <= '9'; }
  // A fraction after `.` or `,`: its value in seconds; nullopt when absent.
  // Fails (sets ok = false) on a separator without digits.
  std::optional<double> fraction(bool& ok) {
    if (peek() != '.' && peek() != ',') return std::nullopt;
    ++pos_;
    if (!digit_next()) {
      ok = false;
      return std::nullopt;
    }
    double value = 0, scale = 0.1;
    while (digit_next()) {
      value += (text_[pos_++] - '0') * scale;
      scale /= 10;
    }
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Time of day HH[:MM[:SS]] or HH[MM[SS]], with a fraction after the last part.
std::optional<double> parse_time(Cursor& in) {
  const auto hour = in.digits(2);
  if (!hour) return std::nullopt;
  int minute = 0, second = 0;
  bool ok = true;
  std::optional<double> fraction;
  const bool extended = in.peek() == ':';
  if (extended ? in.eat(':') : in.digit_next()) {
    const auto m = in.digits(2);
    if (!m) return std::nullopt;
    minute = *m;
    if (extended ? in.eat(':') : in.digit_next()) {
      const auto s = in.digits(2);
      if (!s) return std::nullopt;
      second = *s;
      fraction = in.fraction(ok);
    }
  }
  if (!ok || *hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return *hour * 3600.0 + minute * 60.0 + second + fraction.value_or(0.0);
}

// Offset +HH, +HH:MM, +HHMM or +HH:MM:SS[.f]; seconds east of UTC.
std::optional<double> parse_offset(Cursor& in) {
  const char sign = in.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  in.eat(sign);
  const auto seconds = parse_time(in);
  if (!seconds || *seconds >= 86400) return std::nullopt;
  return sign == '-' ? -*seconds : *seconds;
}

[[noreturn]] void unparsable(const std::string& text) {
  // The feed is outside input: keep the quoted text short in messages that end
  // up in status files and the console, cutting on a character boundary.
  std::string shown = text;
  if (shown.size() > 64) {
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  throw ValidationError("Invalid isoformat string: '" + shown + "'");
}

}  // namespace

double timestamp(const Json& value) {
  if (!value.is_string()) throw ValidationError(kMissing);
  const std::string original = value.get<std::string>();
  std::string text;
  for (char c : original) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  Cursor in(text);
  const auto year = in.digits(4);
  if (!year) unparsable(original);
  const bool extended = in.eat('-');
  const auto month = in.digits(2);
  if (!month || (extended && !in.eat('-'))) unparsable(original);
  const auto day = in.digits(2);
  if (!day || *year < 1 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month)) {
    unparsable(original);
  }
  double seconds = 0;
  if (!in.done()) {
    // One separator character of any kind ("T", " ", ...), as ISO readers allow.
    const char separator = in.peek();
    if ((separator >= '0' && separator <= '9') || separator == '+' || separator == '-' ||
        static_cast<unsigned char>(separator) >= 0x80) {
      unparsable(original);
    }
    in.eat(separator);
    const auto time = parse_time(in);
    if (!time) unparsable(original);
    seconds = *time;
  }
  std::optional<double> offset;
  if (!in.done()) {
    offset = parse_offset(in);
    if (!offset) unparsable(original);
  }
  if (!in.done()) unparsable(original);
  if (!offset) throw ValidationError(kNoOffset);
  const double days = static_cast<double>(days_from_civil(*year, *month, *day));
  return days * 86400.0 + seconds - *offset;
}

}  // namespace harbrook::analysis
