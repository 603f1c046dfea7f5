// The worker keeps the state document and the telemetry as texts in pieces,
// one per contract, and splices a changed record or row into them. What it
// writes must still be, byte for byte, the whole document written at once
// (write_json of the parsed file), as the files were always written: checked
// on every version of both files seen during a run that starts from a state
// file an earlier run wrote, adds layers, and takes on a new contract.
#include <gtest/gtest.h>

#include <set>

#include "scenario_fixture.h"

namespace harbrook::testing {
namespace {

TEST_F(WorkerScenarioTest, WrittenFilesAreTheWholeDocumentForm) {
  const std::string second = "TWO-USDT-SWAP";
  const std::string third = "THREE-USDT-SWAP";
  add_contract(second, 50);
  add_contract(third, 20);
  document["symbols"][kScenarioContract] = config_with();
  document["symbols"][second] = config_with();

  // An earlier run opens layer 0 of both and is stopped.
  start_worker();
  ASSERT_TRUE(eventually([&] { return record()["in_position"] == true && record(second)["in_position"] == true; }))
      << telemetry().dump();
  worker->signal(SIGINT);
  ASSERT_TRUE(worker->wait(std::chrono::seconds(10)).has_value());
  worker.reset();
  // The stopped run's telemetry would end the waits below at once.
  std::filesystem::remove(dir / "runtime" / "telemetry.json");

  std::set<std::string> versions;
  const auto check = [&](const std::filesystem::path& path) {
    const std::optional<std::string> bytes = read_file_bytes(path);
    if (!bytes || !versions.insert(*bytes).second) return;
    EXPECT_EQ(*bytes, write_json(parse_json(*bytes))) << path;
  };
  const auto check_both = [&] {
    check(demo_state_path(dir.path()));
    check(dir / "runtime" / "telemetry.json");
  };

  // This run reads that file, adds layer 1 of the first contract and then
  // takes on a third contract from the configuration.
  sim.set_price_path(kScenarioContract, {99.6, 99.7, 99.65}, "3m");
  start_worker();
  ASSERT_TRUE(eventually([&] {
    check_both();
    return record()["layer_idx"] == 1 && sim.path_remaining(kScenarioContract) == 0;
  })) << telemetry().dump();
  document["symbols"][third] = config_with();
  atomic_json(dir / "orvo.json", document);
  ASSERT_TRUE(eventually([&] {
    check_both();
    return record(third)["in_position"] == true &&
           telemetry()["symbols"].value(third, Json::object()).value("layers", 0) == 1;
  })) << telemetry().dump();
  worker->signal(SIGINT);
  ASSERT_TRUE(worker->wait(std::chrono::seconds(10)).has_value());
  worker.reset();
  check_both();

  const Json states = read_json(demo_state_path(dir.path()))["symbol_states"];
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(states.begin().key(), kScenarioContract);
  EXPECT_EQ(states[third].size(), 36u);
  EXPECT_EQ(telemetry()["phase"], "stopped");
  EXPECT_GE(versions.size(), 10u) << "too few versions of the files were seen to test anything";
}

}  // namespace
}  // namespace harbrook::testing
