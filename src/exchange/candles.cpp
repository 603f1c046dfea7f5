#include "exchange/candles.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "exchange/envelope.h"
#include "exchange/exchange_api.h"

namespace harbrook {
namespace {

std::optional<double> positive(double number) {
  if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
  return number;
}

// The four prices of a row by field index (1 to 4).
std::optional<double>& price_field(CandleRow& row, int field) {
  switch (field) {
    case 1: return row.open;
    case 2: return row.high;
    case 3: return row.low;
    default: return row.close;
  }
}

// SAX handler: follows the envelope's `code` and `data` and, inside data,
// each row's fields; everything else is only counted through.
class CandleReader {
 public:
  CandleReader() { rows.code = "unknown"; }
  CandleRows rows;

  bool Null() { return scalar(Kind::kNull, {}); }
  bool Bool(bool b) { return scalar(Kind::kBool, b ? "true" : "false"); }
  bool Int(int) { return false; }  // numbers arrive as raw text (kParseNumbersAsStringsFlag)
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return scalar(Kind::kNumber, {s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return scalar(Kind::kString, {s, n}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) key_.assign(s, n);
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) rows.record = true;
    open_container();
    if (in_data_ && depth_ == 2) row_is_array_ = false;
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ == 1 && key_ == "data") {
      rows.data_array = true;
      rows.rows.clear();  // a repeated key keeps its last value
      rows.rows.reserve(200);  // the feed's page of candles
      in_data_ = true;
    } else if (in_data_ && depth_ == 2) {
      rows.rows.emplace_back();
      rows.rows.back().fields = 0;
      row_is_array_ = true;
    } else {
      open_container();
    }
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    if (depth_ == 1 && in_data_) in_data_ = false;
    return true;
  }

 private:
  enum class Kind { kNull, kBool, kNumber, kString };

  // A container where a scalar could stand: `code`, a `data` that is not an
  // array, a row that is not one, or a row's field.
  void open_container() {
    if (depth_ == 1) {
      if (key_ == "code") rows.code = "{}";  // any text but "0"
      if (key_ == "data") {
        rows.data_array = false;
        rows.rows.clear();
      }
    } else if (in_data_ && depth_ == 2) {
      rows.rows.emplace_back();  // fields stays -1: not an array
    } else if (in_data_ && depth_ == 3 && row_is_array_) {
      ++rows.rows.back().fields;
    }
  }

  bool scalar(Kind kind, std::string_view text) {
    if (depth_ == 0) return true;  // not a record; the caller refuses it
    if (depth_ == 1) {
      if (key_ == "code") {
        rows.code = kind == Kind::kNull ? "unknown" : std::string(text);
      } else if (key_ == "data") {
        rows.data_array = false;
        rows.rows.clear();
      }
      return true;
    }
    if (in_data_ && depth_ == 2) {
      rows.rows.emplace_back();  // a row that is not an array
      return true;
    }
    if (in_data_ && depth_ == 3 && row_is_array_) {
      CandleRow& row = rows.rows.back();
      const int field = row.fields++;
      if (field == 0 && (kind == Kind::kString || kind == Kind::kNumber)) row.time.assign(text);
      if (field >= 1 && field <= 4 && (kind == Kind::kString || kind == Kind::kNumber)) {
        price_field(row, field) = candle_price_text(text);
      }
    }
    return true;
  }

 private:
  int depth_ = 0;
  bool in_data_ = false;
  bool row_is_array_ = false;  // the row being read (depth 2 in data) is an array
  std::string key_;
};

}  // namespace

namespace {

// A plain decimal ("2990.5", "-1", "0.00012") with at most 15 significant
// digits and at most 22 of them after the point is an exact integer divided by
// an exact power of ten, and one division of two exact doubles is correctly
// rounded: the very value strtod gives. nullopt when the text is not of that
// form.
std::optional<double> plain_decimal(std::string_view text) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;       // significant digits taken (leading zeros are not)
  int fraction = -1;    // digits after the point; -1 before a point is seen
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (fraction >= 0) return std::nullopt;
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any = true;
    if (fraction >= 0) ++fraction;
    if (mantissa == 0 && c == '0') continue;
    if (++digits > 15) return std::nullopt;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!any || fraction > 22) return std::nullopt;
  const double value = static_cast<double>(mantissa) / kPowers[fraction > 0 ? fraction : 0];
  return negative ? -value : value;
}

}  // namespace

std::optional<double> candle_price_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (const std::optional<double> plain = plain_decimal(text)) return positive(*plain);
  // Anything else (signs, spaces, exponents, words) goes through strtod
  // itself, whose reading this is.
  const std::string owned(text);
  char* end = nullptr;
  const double number = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return positive(number);
}

std::optional<double> candle_price(const Json& value) {
  if (value.is_number()) return positive(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  return candle_price_text(value.get_ref<const std::string&>());
}

CandleRows candle_rows_of(const Json& answer) {
  CandleRows out;
  out.record = answer.is_object();
  out.code = answer_code(answer);
  if (!out.record) return out;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return out;
  out.data_array = true;
  out.rows.reserve(data->size());
  for (const Json& item : *data) {
    CandleRow row;
    if (item.is_array()) {
      row.fields = static_cast<int>(item.size());
      if (!item.empty()) {
        if (item[0].is_string()) row.time = item[0].get<std::string>();
        if (item[0].is_number()) row.time = number_text(item[0]);
      }
      for (int field = 1; field <= 4 && field < row.fields; ++field) {
        price_field(row, field) = candle_price(item[static_cast<size_t>(field)]);
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

CandleRows ExchangeApi::candle_rows(const Json& params) { return candle_rows_of(candlesticks(params)); }

Json ExchangeApi::positions_with(const Json& params, const std::vector<std::string>& fields) {
  return records_with(positions(params), fields);
}

Json records_with(Json answer, const std::vector<std::string>& fields) {
  if (!answer.is_object()) return answer;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return answer;
  for (Json& record : *data) {
    if (!record.is_object()) continue;
    Json kept = Json::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (std::find(fields.begin(), fields.end(), it.key()) != fields.end()) kept[it.key()] = std::move(it.value());
    }
    record = std::move(kept);
  }
  return answer;
}

std::optional<CandleRows> read_candle_rows(std::string text) {
  CandleReader reader;
  rapidjson::Reader parser;
  // Strings are decoded in the text itself (in situ), which is why it is
  // taken by value; a NUL ends the stream, so a text holding one is refused.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  rapidjson::InsituStringStream stream(text.data());
  // Iterative: an answer nested ever so deep cannot exhaust the stack.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;
  if (!parser.Parse<kFlags>(stream, reader) || !reader.rows.record) return std::nullopt;
  return std::move(reader.rows);
}

}  // namespace harbrook
