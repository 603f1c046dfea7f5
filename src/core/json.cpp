#include "core/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors.h"
#include "core/strict_json.h"

namespace harbrook {
namespace {

// Deepest nesting a document may have. The reader, the writers and the
// value's own copy and comparison all recurse per level, so an unbounded depth
// lets a small file (a few hundred kilobytes of "[") overflow the stack, and the
// indented form of a deep document grows with the square of its depth. Real
// documents nest fewer than ten levels.
constexpr size_t kMaxDepth = 256;

// The value of a number's text as RapidJSON's own conversion would give it,
// without that conversion: RapidJSON 1.1's full-precision path misreads zeros
// written with many fraction digits ("0.000...0" gave 1.46e-244, "-0.000...0"
// a positive number). Integers keep RapidJSON's types (int64 up to 2^32 - 1 and
// for negatives, uint64 above); integers beyond 64 bits and all other numbers
// are doubles, correctly rounded by from_chars. NaN and the infinities come
// through as their words. nullopt for a magnitude too large for a double.
std::optional<Json> number_from_text(std::string_view text) {
  const bool minus = !text.empty() && text.front() == '-';
  const std::string_view unsigned_text = minus ? text.substr(1) : text;
  if (!unsigned_text.empty() && unsigned_text.front() == 'N') return Json(std::numeric_limits<double>::quiet_NaN());
  if (!unsigned_text.empty() && unsigned_text.front() == 'I') {
    const double inf = std::numeric_limits<double>::infinity();
    return Json(minus ? -inf : inf);
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (minus) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return Json(v);
    } else {
      std::uint64_t u = 0;
      auto [end, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && end == last) {
        if (u <= 0xFFFFFFFFull) return Json(static_cast<std::int64_t>(u));
        return Json(u);
      }
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc() && end == last) return Json(d);
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: an underflow reads as zero (as RapidJSON does), an overflow
  // is refused. The decimal order of magnitude tells them apart.
  long long order = 0;
  bool seen_nonzero = false;
  size_t i = minus ? 1 : 0;
  for (; i < text.size() && text[i] != '.' && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++order;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (seen_nonzero) break;
      if (text[i] != '0') {
        seen_nonzero = true;
        break;
      }
      --order;
    }
  }
  const size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    long long exponent = 0;
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1000000000LL);
    }
    order += negative ? -exponent : exponent;
  }
  if (order > 0) return std::nullopt;
  return Json(minus ? -0.0 : 0.0);
}

// Builds an ordered_json from RapidJSON's SAX events.
class Builder {
 public:
  // A strict builder refuses repeated keys, the words NaN and Infinity and
  // numbers a double or a 64-bit integer cannot hold (see parse_strict_json).
  explicit Builder(bool strict = false) : strict_(strict) {}
  // Why the builder stopped the parse; empty when the reader stopped it.
  const std::string& refusal() const { return refusal_; }
  // The strict rule that stopped the parse, kSyntax when none did.
  StrictJsonError::Problem problem() const { return problem_; }
  bool Null() { return add(Json(nullptr)); }
  bool Bool(bool b) { return add(Json(b)); }
  bool Int(int i) { return add(Json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return add(Json(static_cast<std::int64_t>(u))); }
  bool Int64(int64_t i) { return add(Json(i)); }
  bool Uint64(uint64_t u) { return add(Json(u)); }
  bool Double(double d) { return add(Json(d)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    std::optional<Json> value = number_from_text(text);
    if (strict_) {
      const bool fraction = text.find_first_of(".eE") != std::string_view::npos;
      if (text.find_first_of("NI") != std::string_view::npos) return refuse(StrictJsonError::kNonFiniteLiteral);
      if (!value && fraction) return refuse(StrictJsonError::kNonFiniteNumber);
      if (!value || (!fraction && value->is_number_float())) return refuse(StrictJsonError::kTooLarge);
    }
    if (!value) {
      refusal_ = rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig);
      return false;
    }
    return add(std::move(*value));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_text(s, n)) return false;
    return add(Json(std::string(s, n)));
  }
  bool StartObject() { return open(Json::object()); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_text(s, n)) return false;
    keys_.back().assign(s, n);
    if (strict_ && !seen_.back().insert(keys_.back()).second) return refuse(StrictJsonError::kDuplicateKey);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Json take() { return std::move(root_); }

 private:
  // The reader checks the raw bytes but decodes a lone low-surrogate escape
  // ("\udd20") into the three bytes ED B4 A0, which are not UTF-8: the text
  // could be neither written out nor read again. A high surrogate without its
  // pair is already refused by the reader itself.
  bool valid_text(const char* s, rapidjson::SizeType n) {
    for (rapidjson::SizeType i = 0; i + 1 < n; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
        refusal_ = rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
        return false;
      }
    }
    return true;
  }
  bool refuse(StrictJsonError::Problem problem) {
    problem_ = problem;
    refusal_ = "strict JSON rule";
    return false;
  }
  bool add(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
    } else {
      // Assignment keeps a repeated key at its first position with the last value.
      top[keys_.back()] = std::move(value);
    }
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() >= kMaxDepth) {
      refusal_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      problem_ = StrictJsonError::kTooLarge;
      return false;  // stops the parse before it recurses any deeper
    }
    Json* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else {
      Json& top = *stack_.back();
      if (top.is_array()) {
        top.push_back(std::move(container));
        slot = &top.back();
      } else {
        top[keys_.back()] = std::move(container);
        slot = &top[keys_.back()];
      }
    }
    stack_.push_back(slot);
    keys_.emplace_back();
    if (strict_) seen_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    if (strict_) seen_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
  std::string refusal_;
  bool strict_ = false;
  std::vector<std::unordered_set<std::string>> seen_;  // keys of each open level (strict only)
  StrictJsonError::Problem problem_ = StrictJsonError::kSyntax;
};

// Appends s quoted, escaping what JSON requires; runs of plain bytes are
// copied at once.
void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t plain = 0;  // start of the current run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

// number_text of a double, appended without intermediate strings.
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and decimal exponent.
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  size_t count = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (count <= int_len) {
      out.append(digits, count);
      out.append(int_len - count, '0');
      out += ".0";
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, count - int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

struct WriteForm {
  int indent;              // < 0: single line
  const char* item_sep;    // between items when single line
  const char* key_sep;
  bool sort_keys;
  bool allow_non_finite;
};

void write_value(std::string& out, const Json& v, const WriteForm& form, int depth);

void newline(std::string& out, const WriteForm& form, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(form.indent * depth), ' ');
}

void write_number(std::string& out, const Json& v, const WriteForm& form) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) && !form.allow_non_finite) {
      throw JsonError("Out of range float values are not JSON compliant");
    }
    append_double(out, d);
  } else if (v.is_number_unsigned()) {
    append_integer(out, v.get<std::uint64_t>());
  } else {
    append_integer(out, v.get<std::int64_t>());
  }
}

void write_member(std::string& out, const std::string& key, const Json& value, const WriteForm& form, int depth,
                  bool first) {
  if (!first) out += form.indent >= 0 ? "," : form.item_sep;
  if (form.indent >= 0) newline(out, form, depth + 1);
  append_escaped(out, key);
  out += form.key_sep;
  write_value(out, value, form, depth + 1);
}

void write_value(std::string& out, const Json& v, const WriteForm& form, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: append_escaped(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: write_number(out, v, form); return;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += form.indent >= 0 ? "," : form.item_sep;
        first = false;
        if (form.indent >= 0) newline(out, form, depth + 1);
        write_value(out, item, form, depth + 1);
      }
      if (form.indent >= 0) newline(out, form, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out.push_back('{');
      if (form.sort_keys) {
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // UTF-8 byte order equals code point order.
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        bool first = true;
        for (const auto& [key, value] : items) {
          write_member(out, *key, *value, form, depth, first);
          first = false;
        }
      } else {
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          write_member(out, it.key(), it.value(), form, depth, first);
          first = false;
        }
      }
      if (form.indent >= 0) newline(out, form, depth);
      out.push_back('}');
      return;
    }
    default: throw JsonError("value cannot be written as JSON");
  }
}

constexpr WriteForm kDocumentForm{2, ",", ": ", false, false};

std::string write_with(const Json& value, const WriteForm& form) {
  std::string out;
  write_value(out, value, form, 0);
  return out;
}

}  // namespace

Json parse_json(std::string_view text) {
  Builder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (!result) {
    const std::string reason =
        builder.refusal().empty() ? std::string(rapidjson::GetParseError_En(result.Code())) : builder.refusal();
    throw JsonError(std::string("JSON 解析失败: ") + reason +
                    " (offset " + std::to_string(result.Offset()) + ")");
  }
  return builder.take();
}

Json parse_strict_json(std::string_view text) {
  Builder builder(true);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result) return builder.take();
  if (builder.problem() != StrictJsonError::kSyntax) throw StrictJsonError(builder.problem(), 0, 0);
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    // The reader refuses a huge exponent itself, at the number's start: a
    // fraction or exponent makes it a number beyond a double.
    std::string_view number = text.substr(std::min(result.Offset(), text.size()));
    number = number.substr(0, number.find_first_not_of("+-0123456789.eE"));
    throw StrictJsonError(number.find_first_of(".eE") == std::string_view::npos ? StrictJsonError::kTooLarge
                                                                                 : StrictJsonError::kNonFiniteNumber,
                          0, 0);
  }
  // 1-based line, and column in characters, of where the reader stopped.
  const size_t offset = std::min(result.Offset(), text.size());
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  throw StrictJsonError(StrictJsonError::kSyntax, line, column);
}

std::string write_json(const Json& value) { return write_with(value, kDocumentForm); }

void append_document_json(std::string& out, const Json& value, int depth) {
  write_value(out, value, kDocumentForm, depth);
}

void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text); }

DocumentObjectWriter::DocumentObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) {
  out_.push_back('{');
}

void DocumentObjectWriter::member(std::string_view key, const Json& value) {
  if (!empty_) out_.push_back(',');
  empty_ = false;
  newline(out_, kDocumentForm, depth_ + 1);
  append_escaped(out_, key);
  out_ += kDocumentForm.key_sep;
  write_value(out_, value, kDocumentForm, depth_ + 1);
}

void DocumentObjectWriter::finish() {
  if (empty_) {
    out_.push_back('}');
    return;
  }
  newline(out_, kDocumentForm, depth_);
  out_.push_back('}');
}

std::string canonical_json(const Json& value) { return write_with(value, {-1, ",", ":", true, true}); }

std::string inline_json(const Json& value) { return write_with(value, {-1, ", ", ": ", false, true}); }

std::string number_text(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string number_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return number_text(value.get<double>());
}

std::string short_number_text(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

bool is_number(const Json& value) { return value.is_number(); }

bool is_finite_number(const Json& value) {
  if (!value.is_number()) return false;
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  return true;
}

bool holds_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0;
  }
  return false;
}

}  // namespace harbrook
