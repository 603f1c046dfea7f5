/*
 * Fetches one section in three stages: read_section picks the call pattern from the section's
 * shape, pages walks the listing when it is paged, and checked vets each answer before its rows
 * are used. Rows are reduced to the section's columns last, so cursors, times and duplicates are
 * judged on the full rows. A failed answer abandons the whole section by exception, while a
 * listing that may have gaps is returned and marked incomplete.
 */
#include "monitor/reading.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace harbrook::monitor {
namespace {

// Accepts 1 to 11 digits, such as 50011, so that arbitrary text from an answer cannot end up in
// the stored error message.
bool is_short_digit_code(const std::string& code) {
  if (code.empty() || code.size() >= 12) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes the code as text or as an integer. An integer 0 fails in checked, which wants the text
// "0", and is then reported as code 0.
std::string failure_code(const Json& answer) {
  auto code = answer.find("code");
  if (code == answer.end()) return "unknown";
  std::string text = code->is_string() ? code->get<std::string>() : code->is_number_integer() ? code->dump() : "";
  return is_short_digit_code(text) ? text : "unknown";
}

bool is_time_cursor(const std::string& cursor) { return cursor == "ts" || cursor == "uTime"; }

}  // namespace

Json checked(const Json& answer) {
  if (!answer.is_object()) throw ReadFailure("OKX 查询失败（代码 unknown），请检查 API 权限和连接");
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_string() || code->get<std::string>() != "0") {
    throw ReadFailure("OKX 查询失败（代码 " + failure_code(answer) + "），请检查 API 权限和连接");
  }
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) throw ReadFailure(kIncompleteDataMessage);
  for (const Json& row : *data) {
    // One malformed row rejects the whole answer, since skipping it would pass off a shortened
    // list as complete.
    if (!row.is_object()) throw ReadFailure(kIncompleteDataMessage);
  }
  return *data;
}

std::string field_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) return number_text(*it);
  return "";
}

Decimal decimal_field(const Json& row, const char* key) {
  if (!row.is_object()) return Decimal();
  auto it = row.find(key);
  if (it == row.end() || !(it->is_string() || it->is_number())) return Decimal();
  return Decimal::parse(field_text(row, key)).value_or(Decimal());
}

ReadResult pages(const PageRead& read, const std::string& cursor, const char* time_key, const Decimal& cutoff_ms,
                 const Json& filters, const Pause& pause) {
  ReadResult result;
  std::unordered_set<std::string> seen;
  std::string after;
  for (int page = 1; page <= kPageLimit; ++page) {
    Json params = filters.is_object() ? filters : Json::object();
    params["limit"] = std::to_string(kPageSize);
    params["after"] = after;
    Json data = checked(read(params));
    for (const Json& row : data) {
      // Rows can shift between two requests and show up on both pages; the whole row is compared,
      // so a row whose content changed in between is kept as a second one.
      if (seen.insert(canonical_json(row)).second) result.rows.push_back(row);
    }
    // Counts the rows received, not those left after de-duplication; otherwise a full page with
    // one repeat would look like the end of the listing.
    if (data.size() < static_cast<size_t>(kPageSize)) break;
    if (time_key != nullptr) {
      // The whole page is searched rather than its last row, because the listing follows the
      // cursor, which need not be the time column.
      bool reaches_cutoff = false;
      for (const Json& row : data) {
        if (decimal_field(row, time_key) < cutoff_ms) reaches_cutoff = true;
      }
      if (reaches_cutoff) break;
    }
    std::string next = field_text(data.back(), cursor.c_str());
    if (is_time_cursor(cursor)) {
      // The last row counts itself, so 1 means its time is unique on the page. With times 9, 8, 7,
      // 7 the next page asks for times below 7, and a third row at 7 would be missed.
      int sharing = 0;
      for (const Json& row : data) {
        if (field_text(row, cursor.c_str()) == next) ++sharing;
      }
      // The next page starts strictly below this time: rows sharing it that did
      // not fit on this page may never be listed.
      if (sharing > 1) result.incomplete = true;
    }
    // On the last allowed page this is reached only when the page was full and did not reach the
    // cutoff, so older rows may remain. Leaving here also avoids a pause with no request after it.
    if (next.empty() || next == after || page == kPageLimit) {
      result.incomplete = true;
      break;
    }
    pause(kPauseSeconds);
    after = next;
  }
  if (time_key != nullptr) {
    Json kept = Json::array();
    for (Json& row : result.rows) {
      if (!(decimal_field(row, time_key) < cutoff_ms)) kept.push_back(std::move(row));
    }
    result.rows = std::move(kept);
  }
  return result;
}

ReadResult read_section(const SectionKind& section, ExchangeApi& client, const Decimal& cutoff_ms,
                        const Pause& pause) {
  ReadResult raw;
  Json filters = Json::object();
  if (section.inst_type != nullptr) filters["instType"] = section.inst_type;
  PageRead call = [&](const Json& params) { return (client.*section.read)(params); };
  switch (section.shape) {
    case ReadShape::kOneCall:
      raw.rows = checked(call(filters));
      break;
    case ReadShape::kPaged:
      raw = pages(call, section.cursor, section.time_key, cutoff_ms, filters, pause);
      break;
    case ReadShape::kAlgoKinds:
      // Each kind is a listing of its own with its own cursor and page limit. The null time key
      // means the cutoff is ignored, and one incomplete kind marks the whole section incomplete.
      for (const std::string& kind : algo_kinds()) {
        Json kind_filters = filters;
        kind_filters["ordType"] = kind;
        ReadResult part = pages(call, section.cursor, nullptr, cutoff_ms, kind_filters, pause);
        for (Json& row : part.rows) raw.rows.push_back(std::move(row));
        raw.incomplete = raw.incomplete || part.incomplete;
        pause(kPauseSeconds);
      }
      break;
  }
  ReadResult reduced;
  reduced.incomplete = raw.incomplete;
  for (const Json& row : raw.rows) reduced.rows.push_back(reduce_row(section, row));
  return reduced;
}

}  // namespace harbrook::monitor
