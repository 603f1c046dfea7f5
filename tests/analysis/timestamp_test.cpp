#include "analysis/timestamp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook::analysis {
namespace {

TEST(TimestampTest, ReadsOffsetsAsEpochSeconds) {
  static const struct {
    const char* text;
    double epoch;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+00:00", 0},
      {"2025-12-06T05:46:40Z", 1765000000},
      {"2025-12-06T13:46:40+08:00", 1765000000},
      {"2025-12-05T23:46:40-06:00", 1765000000},
      {"2025-12-06 05:46:40.25Z", 1765000000.25},
      {"2025-12-06T05:46:40,5+00:00", 1765000000.5},
      {"20251206T054640Z", 1765000000},
      {"2025-12-06T05:46Z", 1764999960},
      {"2025-12-06T13:46:40+0800", 1765000000},
      {"2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(timestamp(Json(c.text)), c.epoch) << c.text;
  }
}

TEST(TimestampTest, RefusesWithItsMessage) {
  static const struct {
    Json value;
    const char* message;
  } cases[] = {
      {Json(1765000000), "分析时间缺失"},
      {Json(nullptr), "分析时间缺失"},
      {Json("2025-12-06T05:46:40"), "分析时间缺少时区"},
      {Json("2025-12-06"), "分析时间缺少时区"},
      {Json("yesterday"), "Invalid isoformat string: 'yesterday'"},
      {Json("2025-02-29T00:00:00Z"), "Invalid isoformat string: '2025-02-29T00:00:00Z'"},
      {Json("2025-12-06T24:00:00Z"), "Invalid isoformat string: '2025-12-06T24:00:00Z'"},
      {Json("2025-12-06T05:46:40+24:00"), "Invalid isoformat string: '2025-12-06T05:46:40+24:00'"},
      {Json("2025-12-06T05:46:40Z junk"), "Invalid isoformat string: '2025-12-06T05:46:40Z junk'"},
      {Json(""), "Invalid isoformat string: ''"},
  };
  for (const auto& c : cases) {
    try {
      timestamp(c.value);
      ADD_FAILURE() << c.value.dump() << " was accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.value.dump();
    }
  }
}

}  // namespace
}  // namespace harbrook::analysis
