#include "exchange/candles.h"

#include <rapidjson/reader.h>

#include <charconv>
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

std::optional<double> candle_price_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A plain decimal ("2990.5", "-1") reads the same through from_chars, without
  // a copy; anything else (signs, spaces, exponents, words) goes through strtod
  // itself, whose reading this is.
  const bool plain = text.size() < 64 &&
                     text.find_first_not_of("0123456789.", text.front() == '-' ? 1 : 0) == std::string_view::npos &&
                     text.find_first_of("0123456789") != std::string_view::npos;
  if (plain) {
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && end == text.data() + text.size()) return positive(number);
  }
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
