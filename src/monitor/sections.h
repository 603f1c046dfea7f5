#pragma once
// The sections of an account snapshot, in collection order, and how each one
// is read from the exchange and reduced before it is stored.
//
// A section is read with one of the three clients, either by one call, by a
// paged read with a cursor field, or (conditional orders) by one paged read per
// algo order kind. Sections with a time key are windowed: they keep only the
// rows of the retention window and are refreshed less often.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "exchange/exchange_api.h"

namespace harbrook::monitor {

inline constexpr int kPageLimit = 10;             // pages read per paged section at most
inline constexpr int kPageSize = 100;             // `limit` of every paged read
inline constexpr double kRetentionSeconds = 7776000;  // 90 days
inline constexpr double kPauseSeconds = 0.45;
inline constexpr double kPlainRefreshSeconds = 60;
inline constexpr double kWindowedRefreshSeconds = 900;
inline constexpr double kPlainStaleSeconds = 120;
inline constexpr double kWindowedStaleSeconds = 1800;
inline constexpr double kSchedulePeriodSeconds = 60;
inline constexpr int kCollectionSlots = 2;
inline constexpr int kSampleBucketSeconds = 300;
inline constexpr const char* kTimezoneName = "Asia/Shanghai";

enum class ClientRole { kAccount, kTrade, kFunding };
enum class ReadShape { kOneCall, kPaged, kAlgoKinds };

using ExchangeRead = Json (ExchangeApi::*)(const Json&);

struct SectionKind {
  const char* name;
  const char* label;     // shown on the details page; empty for the futures halves
  ClientRole client;
  ExchangeRead read;
  ReadShape shape;
  const char* cursor;    // paged reads only
  const char* time_key;  // windowed sections only, else nullptr
  const char* inst_type; // instType filter, or nullptr
  const std::vector<std::string>* columns;

  bool windowed() const { return time_key != nullptr; }
  double refresh_seconds() const { return windowed() ? kWindowedRefreshSeconds : kPlainRefreshSeconds; }
  double stale_seconds() const { return windowed() ? kWindowedStaleSeconds : kPlainStaleSeconds; }
};

// Every section in collection order: balance positions orders algos funding
// bills fills closed fills_futures closed_futures withdrawals.
const std::vector<SectionKind>& section_kinds();
// nullptr for an unknown name.
const SectionKind* find_section(std::string_view name);

// The algo order kinds read one after the other for `algos`.
const std::vector<std::string>& algo_kinds();
// Columns of the asset rows inside a balance row's `details`.
const std::vector<std::string>& asset_columns();
const std::vector<std::string>& bill_columns();

// The listed columns of `row` whose values are text, integers, finite
// floating-point numbers or booleans, in the listed order; missing columns are
// left out. A row that is not an object gives an empty object.
Json sanitize(const Json& row, const std::vector<std::string>& columns);
// sanitize with the section's columns; a balance row's `details` becomes its
// asset rows reduced to asset_columns().
Json reduce_row(const SectionKind& section, const Json& row);

}  // namespace harbrook::monitor
