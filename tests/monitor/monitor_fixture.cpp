/*
 * Builds monitors that run against a local simulator under a clock moved by hand. SetUp starts the
 * simulator before any root or client exists, since the clients need its base URL. Tests then make
 * a monitor, collect, move now_ and collect again, reading results back from the snapshot file on
 * disk. The monitor's callbacks capture the fixture and share its clock, pause counter and
 * time-out, so no monitor may outlive the test.
 */
#include "monitor/monitor_fixture.h"

#include <chrono>
#include <cmath>

#include "exchange/credential_store.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"
#include "monitor/sections.h"
#include "monitor/store.h"
#include "core/documents.h"

namespace harbrook::monitor::testing {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The fraction of a second survives down to the millisecond: a clock ending in .5 gives a cut-off
// ending in 500. Anything finer is cut off.
int64_t cutoff_ms(double now) { return static_cast<int64_t>((now - kRetentionSeconds) * 1000); }

void MonitorTest::SetUp() {
  sim_.start();
  // Starts at a whole second of real time, then stands still.
  now_ = std::floor(wall_seconds());
  root_ = make_root("main");
}

void MonitorTest::TearDown() {
  // Collections end before the simulator and the directory go away.
  if (monitor_) monitor_->wait_until_idle();
  monitor_.reset();
}

// The name goes into the JSON text unescaped, so it must hold no quotes or backslashes.
std::filesystem::path MonitorTest::make_root(const std::string& name) {
  std::filesystem::path root = dir_.path() / name;
  std::filesystem::create_directories(root);
  harbrook::testing::write_file(root / ".account.json", "{\"id\": \"" + name + "\"}");
  save_demo_credentials(root, okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase);
  return root;
}

void MonitorTest::save_demo_credentials(const std::filesystem::path& root, const std::string& api_key,
                                        const std::string& secret_key, const std::string& passphrase) {
  // The current revision is read first and handed back with the save, so the same call serves a
  // first save and a later replacement.
  Json status = credential_status(root);
  save_credentials(root, "demo",
                   Json{{"revision", status["demo"]["revision"]},
                        {"api_key", api_key},
                        {"secret_key", secret_key},
                        {"passphrase", passphrase}});
}

MonitorOptions MonitorTest::options() {
  MonitorOptions options;
  options.now = [this] { return now_.load(); };
  options.pause = [this](double seconds) {
    // Nothing sleeps here. A pause of another length fails the test but lets the collection go on.
    EXPECT_DOUBLE_EQ(seconds, kPauseSeconds);
    ++pauses_;
  };
  options.clients = [this](const MonitorCredentials& credentials, const std::string& mode) {
    ClientOptions client;
    client.api_key = credentials.values.api_key;
    client.secret_key = credentials.values.secret_key;
    client.passphrase = credentials.values.passphrase;
    client.flag = simulated_flag(mode);
    client.base_url = sim_.base_url();
    // Read when the clients are made, so a test must set client_timeout_ before that.
    client.timeout = client_timeout_;
    ExchangeClients clients;
    clients.account = make_exchange_client(client);
    clients.trade = make_exchange_client(client);
    clients.funding = make_exchange_client(client);
    return clients;
  };
  options.clock_thread = false;
  return options;
}

std::unique_ptr<Monitor> MonitorTest::make_monitor() { return std::make_unique<Monitor>(options()); }

// Returns at once, with the store unchanged, when the monitor finds nothing due; move now_ by at
// least kSchedulePeriodSeconds before collecting the same scope again.
void MonitorTest::collect(Monitor& monitor, const std::filesystem::path& root) {
  monitor.schedule(root, "demo");
  monitor.wait_until_idle();
}

// Follows the credentials saved now: after a key change it names a different directory, so keep
// the earlier result to look at the old store.
std::filesystem::path MonitorTest::location(const std::filesystem::path& root) {
  return monitor_location(root, "demo", fingerprint(monitor_credentials(root, "demo")));
}

Json MonitorTest::stored(const std::filesystem::path& root) { return read_json(location(root) / "snapshot.json"); }

Json MonitorTest::stored_section(const std::filesystem::path& root, const std::string& name) {
  Json snapshot = stored(root);
  // A section not stored yet comes back as a null value.
  return snapshot["sections"].contains(name) ? snapshot["sections"][name] : Json();
}

}  // namespace harbrook::monitor::testing
