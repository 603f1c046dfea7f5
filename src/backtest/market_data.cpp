#include "backtest/market_data.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/documents.h"

namespace harbrook::backtest {
namespace {

std::string where(const std::filesystem::path& path, long line) {
  return path.string() + (line > 0 ? ":" + std::to_string(line) : "");
}

bool read_double(std::string_view text, double& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

bool read_int(std::string_view text, std::int64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string okx_number(double value) {
  if (value == 0) return "0";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(text, end);
}

std::vector<Candle> read_candles_csv(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BacktestInputError(path.string() + ": 无法读取文件");
  std::vector<Candle> out;
  std::string line;
  long number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto fields = split(line);
    std::int64_t ts = 0;
    if (!read_int(fields[0], ts)) {
      // Only the very first line may be a header.
      if (number == 1 && !fields[0].empty() && !std::isdigit(static_cast<unsigned char>(fields[0][0]))) continue;
      throw BacktestInputError(where(path, number) + ": 时间不是毫秒整数");
    }
    if (fields.size() < 5) throw BacktestInputError(where(path, number) + ": 列数不足（ts,o,h,l,c 必填）");
    Candle c;
    c.ts = ts;
    double* prices[] = {&c.o, &c.h, &c.l, &c.c};
    for (int i = 0; i < 4; ++i) {
      if (!read_double(fields[1 + i], *prices[i]) || !(*prices[i] > 0)) {
        throw BacktestInputError(where(path, number) + ": 价格无法读取或不是正数");
      }
    }
    double* volumes[] = {&c.vol, &c.vol_ccy, &c.vol_quote};
    for (int i = 0; i < 3 && 5 + i < static_cast<int>(fields.size()); ++i) {
      if (!fields[5 + i].empty() && !read_double(fields[5 + i], *volumes[i])) {
        throw BacktestInputError(where(path, number) + ": 成交量无法读取");
      }
    }
    if (c.h < std::max(c.o, c.c) || c.l > std::min(c.o, c.c)) {
      throw BacktestInputError(where(path, number) + ": 最高价或最低价与开收盘价矛盾");
    }
    if (ts % kMinuteMs != 0) throw BacktestInputError(where(path, number) + ": 时间不是整分钟");
    if (!out.empty() && ts <= out.back().ts) {
      throw BacktestInputError(where(path, number) + (ts == out.back().ts ? ": 时间重复" : ": 时间倒退"));
    }
    out.push_back(c);
  }
  if (out.empty()) throw BacktestInputError(path.string() + ": 没有K线");
  return out;
}

Json read_instrument_file(const std::filesystem::path& path, const std::string& inst_id) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw BacktestInputError(path.string() + ": 无法读取文件");
  Json document;
  try {
    document = read_json(path);
  } catch (const std::exception& e) {
    throw BacktestInputError(path.string() + ": " + e.what());
  }
  const Json* rows = &document;
  if (document.is_object() && document.contains("data")) rows = &document["data"];
  if (rows->is_object()) rows = nullptr;
  if (rows == nullptr) {
    if (document.value("instId", "") == inst_id) return document;
  } else if (rows->is_array()) {
    for (const Json& row : *rows) {
      if (row.is_object() && row.value("instId", "") == inst_id) return row;
    }
  }
  throw BacktestInputError(path.string() + ": 没有 " + inst_id + " 的合约规格");
}

std::vector<Candle> dense_minutes(const std::vector<Candle>& candles, std::int64_t from, std::int64_t to, int& gaps) {
  gaps = 0;
  std::vector<Candle> out;
  size_t i = 0;
  while (i < candles.size() && candles[i].ts < from) ++i;
  std::int64_t start = from;
  // Before the first candle of the period there is no close to carry.
  if (i < candles.size()) start = std::max(from, candles[i].ts);
  if (i > 0 && candles[i - 1].ts < from) start = from;
  const Candle* last = i > 0 ? &candles[i - 1] : nullptr;
  if (to > start) out.reserve(static_cast<size_t>((to - start) / kMinuteMs));
  for (std::int64_t ts = start; ts < to; ts += kMinuteMs) {
    if (i < candles.size() && candles[i].ts == ts) {
      out.push_back(candles[i]);
      last = &candles[i];
      ++i;
      continue;
    }
    if (last == nullptr) continue;
    Candle carried;
    carried.ts = ts;
    carried.o = carried.h = carried.l = carried.c = last->c;
    out.push_back(carried);
    last = &out.back();
    ++gaps;
  }
  return out;
}

std::int64_t parse_time(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("empty time");
  bool digits = true;
  for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    std::int64_t value = 0;
    if (!read_int(text, value)) throw std::invalid_argument("bad time");
    return text.size() >= 12 ? value : value * 1000;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char rest[16] = {0};
  int offset_minutes = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3 || text.size() < 10) {
    throw std::invalid_argument("bad time");
  }
  std::string tail = text.substr(10);
  if (!tail.empty()) {
    if (tail[0] != 'T' && tail[0] != ' ') throw std::invalid_argument("bad time");
    int n = 0;
    if (std::sscanf(tail.c_str() + 1, "%2d:%2d%n", &h, &mi, &n) < 2) throw std::invalid_argument("bad time");
    std::string zone = tail.substr(1 + n);
    if (!zone.empty() && zone[0] == ':') {
      int m = 0;
      if (std::sscanf(zone.c_str() + 1, "%2d%n", &s, &m) < 1) throw std::invalid_argument("bad time");
      zone = zone.substr(1 + m);
    }
    if (zone == "Z" || zone.empty()) {
    } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':') {
      const int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
      offset_minutes = (zone[0] == '+' ? 1 : -1) * (oh * 60 + om);
    } else {
      throw std::invalid_argument("bad time");
    }
  }
  (void)rest;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) throw std::invalid_argument("bad time");
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::int64_t seconds = static_cast<std::int64_t>(timegm(&tm)) - offset_minutes * 60;
  return seconds * 1000;
}

std::string format_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace harbrook::backtest
