#pragma once
// The equity and exposure history of one scope: `history.sqlite3` in the
// monitor location, one table created on first use,
//   samples(at INTEGER PRIMARY KEY, equity REAL, long_value REAL, short_value REAL)
// with `at` in epoch seconds rounded down to a multiple of 300. The first
// sample of each five-minute bucket stays; samples older than the retention
// window are deleted whenever one is added.
//
//  exposure     summed absolute USD notional of long and short position rows;
//               nullopt when it cannot be determined (a row without a finite
//               `pos` or `notionalUsd`, or with an unknown `posSide`).
//  add_sample   creates the database when missing. REQUIRES: the caller
//               serialises writers of one database.
//  read_curve   the newest sample of every clock hour at or after `since`,
//               oldest first, as {at, equity, long, short}; [] when the
//               database does not exist. Opens it read-only: never creates it.
//
// SQLite failures raise std::runtime_error.

#include <filesystem>
#include <optional>

#include "core/json.h"

namespace harbrook::monitor {

struct Exposure {
  double long_value = 0;
  double short_value = 0;
};

std::optional<Exposure> exposure(const Json& position_rows);

void add_sample(const std::filesystem::path& database, double now, double equity, const Exposure& exposure);

Json read_curve(const std::filesystem::path& database, double since);

}  // namespace harbrook::monitor
