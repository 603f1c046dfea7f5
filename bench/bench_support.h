#pragma once
// Pieces the benchmarks share: where their scratch files go, and a plain
// layered configuration for one contract.

#include <cstdlib>
#include <filesystem>

#include "core/json.h"

namespace harbrook::bench {

// BENCH_DIR when set, else the system temporary directory. A save's disk sync
// costs what that file system makes it cost, so note it with the numbers.
inline std::filesystem::path bench_base() {
  const char* dir = std::getenv("BENCH_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

// A long trader with three layers; `kdjgu` and `cwsx` are the ones the
// benchmarks vary (the upper range bound and the position limit).
inline Json layered_config(double kdjgu = 2, double cwsx = 1000) {
  Json config = parse_json(R"({
    "leverage": 10, "entrading": true, "dkcs": "long", "sz": 1, "cwsx": 1000,
    "kdjgd": 1, "kdjgu": 2, "zsd": 0, "zsk": 0, "zy": 0.0033, "sjjg": 3800, "jgjd": 2,
    "htxx": 1.1, "xs1": 0.001,
    "martingale": {"n": 3, "k": 3, "start": 1, "intervals": [0.0033, 0.0033, 0.01], "tp_ratio": 0.0033}
  })");
  config["kdjgu"] = kdjgu;
  config["cwsx"] = cwsx;
  return config;
}

}  // namespace harbrook::bench
