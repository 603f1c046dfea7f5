#pragma once
// CSV exports of the details snapshot: bills or daily results of one period.
//
//  csv_text     the records as spreadsheet programs read them: a byte-order
//               mark, the column names, one record per row (a missing value is
//               empty), commas between fields, CR LF after every record. A
//               field is quoted (inner quotes doubled) only when it holds a
//               comma, a quote, CR or LF. Formula guard: a value that, after
//               its leading white space, begins with = + - @, or that begins
//               with a tab, CR or LF, gets a leading apostrophe unless the
//               whole value reads as a finite number (-0.5 stays, -A does not).
//  export_csv   the export of a details snapshot (Monitor::snapshot): the rows
//               of `kind` with its columns and four added columns, equal in
//               every row: snapshot_time (the bills section's updated_at in
//               UTC+8, ISO 8601), coverage ("partial" when the bills read was
//               incomplete, else "within_requested_window"), stale (True when
//               the bills section is stale or has an error, else False) and
//               timezone ("Asia/Shanghai"). ConflictError "账单尚未加载，请在账户
//               明细等待查询完成" while the bills were never read successfully.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace harbrook::monitor {

enum class ExportKind { kBills, kDaily };

inline constexpr const char* kBillsNotLoadedMessage = "账单尚未加载，请在账户明细等待查询完成";

// "bills" or "daily".
const char* export_kind_name(ExportKind kind);

// The text of one value as written into a CSV field (before the guard):
// text as is, numbers as written, True/False, empty for null.
std::string cell_text(const Json& value);
// The formula guard of one field.
std::string guarded_cell(std::string_view value);

std::string csv_text(const Json& rows, const std::vector<std::string>& columns);

std::string export_csv(const Json& snapshot, ExportKind kind);

}  // namespace harbrook::monitor
