#pragma once
// Timestamps of the analysis feed: ISO 8601 date and time with an explicit UTC
// offset ("2026-01-02T03:04:05.25+08:00"; a `Z` stands for +00:00), read as
// epoch seconds with fraction.
//
// Accepted forms: date YYYY-MM-DD or YYYYMMDD; one separator character; time
// HH, HH:MM, HH:MM:SS or HHMM, HHMMSS, each with an optional fraction of seconds
// (`.` or `,` and digits); offset +HH, +HH:MM, +HHMM or +HH:MM:SS[.ffffff] below
// 24 hours.
//
// Errors (ValidationError): a value that is not a text, "分析时间缺失"; a text
// that does not parse, "Invalid isoformat string: '<text>'"; a date and time
// without offset, "分析时间缺少时区".

#include "core/json.h"

namespace harbrook::analysis {

double timestamp(const Json& value);

}  // namespace harbrook::analysis
