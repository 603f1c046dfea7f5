#include "monitor/export.h"

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/errors.h"
#include "monitor/local_time.h"
#include "monitor/sections.h"

namespace harbrook::monitor {
namespace {

const std::vector<std::string> kDailyColumns = {"date", "ccy", "pnl", "fee", "funding", "net", "count"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void append_field(std::string& out, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

const char* export_kind_name(ExportKind kind) { return kind == ExportKind::kDaily ? "daily" : "bills"; }

std::string cell_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return number_text(value);
  if (value.is_null()) return "";
  return value.dump();
}

std::string guarded_cell(std::string_view value) {
  size_t start = 0;
  while (start < value.size() && is_space(value[start])) ++start;
  const bool formula_start = start < value.size() && (value[start] == '=' || value[start] == '+' ||
                                                      value[start] == '-' || value[start] == '@');
  const bool control_start = !value.empty() && (value[0] == '\t' || value[0] == '\r' || value[0] == '\n');
  if (!formula_start && !control_start) return std::string(value);
  if (Decimal::parse(value)) return std::string(value);
  return "'" + std::string(value);
}

std::string csv_text(const Json& rows, const std::vector<std::string>& columns) {
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    append_field(out, guarded_cell(columns[i]));
  }
  out += "\r\n";
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      auto it = row.is_object() ? row.find(columns[i]) : row.end();
      append_field(out, guarded_cell(row.is_object() && it != row.end() ? cell_text(*it) : std::string()));
    }
    out += "\r\n";
  }
  return out;
}

std::string export_csv(const Json& snapshot, ExportKind kind) {
  const Json& sections = snapshot.value("sections", Json::object());
  auto bills = sections.find("bills");
  if (bills == sections.end() || !bills->is_object() || !bills->contains("updated_at") ||
      !(*bills)["updated_at"].is_number()) {
    throw ConflictError(kBillsNotLoadedMessage);
  }
  const Json added{
      {"snapshot_time", local_iso_time((*bills)["updated_at"].get<double>())},
      {"coverage", bills->value("incomplete", false) ? "partial" : "within_requested_window"},
      {"stale", bills->value("stale", false) || !bills->value("error", Json()).is_null() ? "True" : "False"},
      {"timezone", kTimezoneName},
  };
  std::vector<std::string> columns = kind == ExportKind::kDaily ? kDailyColumns : bill_columns();
  Json source = kind == ExportKind::kDaily ? snapshot.value("daily", Json::array())
                                           : bills->value("rows", Json::array());
  Json rows = Json::array();
  for (const Json& row : source) {
    Json out = Json::object();
    for (const std::string& column : columns) {
      if (row.is_object() && row.contains(column)) out[column] = row[column];
    }
    out.update(added);
    rows.push_back(std::move(out));
  }
  for (const auto& [column, value] : added.items()) columns.push_back(column);
  return csv_text(rows, columns);
}

}  // namespace harbrook::monitor
