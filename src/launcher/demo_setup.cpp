/*
 * Makes a directory usable for one demo run and fills it with a complete installation.
 * claim_demo_directory decides whether the directory may be used and empties an earlier demo's;
 * set_up_demo must follow it, since it writes without checking. register_demo_credentials comes
 * last, once the simulator runs, and hands it the keys that set_up_demo stored. The marker file
 * links the runs: a directory with content may be emptied only if it holds one.
 */
#include "launcher/demo_setup.h"

#include <httplib.h>

#include <stdexcept>
#include <system_error>

#include "core/config_schema.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/random.h"
#include "launcher/data_directory.h"
#include "launcher/initialize.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccountMarker = "{\"id\":\"default\"}\n";

struct DemoContract {
  const char* inst_id;
  const char* direction;
  double low_edge;   // kdjgd: far below the start, so the range never switches
  double high_edge;  // kdjgu: far above it
  int price_decimals;
};

// The simulator's seeded market: BTC 60000, ETH 3000 (see tools/simulator).
constexpr DemoContract kContracts[] = {
    {"BTC-USDT-SWAP", "long", 30000, 120000, 1},
    {"ETH-USDT-SWAP", "short", 1500, 6000, 2},
    {"BTC-USDT-301227", "long", 30000, 120000, 1},
};

Json contract_configuration(const DemoContract& contract) {
  Json config = default_symbol_config();
  // The editor's full version, which keeps the switching band as configured.
  config["parameter_mode"] = "pro";
  config["shrink_to_limit"] = false;
  config["entrading"] = false;
  config["dkcs"] = contract.direction;
  config["leverage"] = 10;
  config["sz"] = 1;
  config["cwsx"] = 20000;
  config["kdjgd"] = contract.low_edge;
  config["kdjgu"] = contract.high_edge;
  config["zsd"] = 0;
  config["zsk"] = 0;
  config["jgjd"] = contract.price_decimals;
  // A ladder that the demo market walks through in minutes: a layer is added
  // 0.4 % against the newest fill, the newest layer takes profit at 0.3 %, and
  // a new round waits a minute after a combined take profit.
  config["zy"] = 0.003;
  config["sjjg"] = 60;
  // For a long fill at 60000 the first interval, 0.004, is 240, so a layer is added at 59760; its
  // profit of 0.003 is 179.28, taken at 59939.28. The last of the three intervals is wider, 0.8 %.
  config["martingale"] = Json{{"n", 3}, {"k", 2}, {"start", 1}, {"intervals", {0.004, 0.004, 0.008}}, {"tp_ratio", 0.003}};
  return config;
}

bool is_empty_directory(const fs::path& dir) {
  // A default-constructed iterator is the end, so equality means there is no first entry. A
  // directory that cannot be read throws instead of passing for empty.
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

[[noreturn]] void refuse(const fs::path& dir, const std::string& why) {
  throw ConflictError("Not a demo directory: " + dir.string() + " " + why +
                      ". The demo uses only an empty directory or one an earlier demo made; nothing was changed.");
}

// Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12. No version or variant bits are set, so the
// result has just the shape of a UUID.
std::string uuid_like() {
  const std::string hex = random_hex(32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

void claim_demo_directory(const fs::path& dir) {
  std::error_code ec;
  // Does not follow a link, so a symbolic link is refused below even when it points to a
  // directory.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) {
    create_private_directories(dir);
    return;
  }
  if (!fs::is_directory(status)) refuse(dir, "is not a directory");
  if (is_empty_directory(dir)) return;
  if (!fs::is_regular_file(fs::symlink_status(dir / kDemoMarker, ec))) {
    refuse(dir, is_initialised(dir) || fs::exists(control_database_path(dir), ec)
                    ? "holds a Harbrook installation that is not a demo"
                    : "holds other files");
  }
  // Must come before the removal, which would take the files away from under a running worker.
  if (worker_running(dir)) {
    throw ConflictError("A trading worker of an earlier demo still runs in " + dir.string() +
                        "; stop it first. Nothing was changed.");
  }
  // An earlier demo's directory: its state belongs to a simulator that is gone.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    // The marker stays, so a clearing that breaks off halfway leaves a directory the next run
    // still accepts.
    if (entry.path().filename() != kDemoMarker) fs::remove_all(entry.path());
  }
}

Json demo_configuration() {
  Json symbols = Json::object();
  for (const DemoContract& contract : kContracts) symbols[contract.inst_id] = contract_configuration(contract);
  Json document = {{"symbol_delay", 0.5}, {"symbols", symbols}};
  validate_config(document);
  return document;
}

DemoInstallation set_up_demo(const fs::path& dir) {
  // Written first, so that a set-up that fails later leaves a directory which the next demo can
  // claim.
  atomic_write_text(dir / kDemoMarker, "Harbrook demo directory: everything here is removed by the next demo run.\n");
  DemoInstallation demo;
  demo.password = random_token(12);  // 16 URL-safe characters
  initialize(dir, kDemoAdministrator, demo.password);
  atomic_json(dir / "orvo.json", demo_configuration());
  atomic_write_text(dir / ".account.json", kAccountMarker);

  // The same values are stored and returned: the console's key works only if the simulator is
  // given exactly these.
  demo.credentials = Credentials{uuid_like(), random_hex(32), random_token(12)};
  save_credentials(dir, "demo",
                   Json{{"revision", "initial"},
                        {"region", "global"},
                        {"api_key", demo.credentials.api_key},
                        {"secret_key", demo.credentials.secret_key},
                        {"passphrase", demo.credentials.passphrase}});
  return demo;
}

void register_demo_credentials(const std::string& simulator_url, const Credentials& credentials) {
  httplib::Client client(simulator_url);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(10));
  const Json body = {{"account", "demo"},
                     {"api_key", credentials.api_key},
                     {"secret_key", credentials.secret_key},
                     {"passphrase", credentials.passphrase}};
  const auto answer = client.Post("/__control/add_api_key", body.dump(), "application/json");
  // An empty result means no HTTP answer at all, such as a refused connection or a timeout; a
  // status other than 200 is a refusal. Neither message contains the keys.
  if (!answer) throw std::runtime_error("the exchange simulator did not answer: " + httplib::to_string(answer.error()));
  if (answer->status != 200) {
    throw std::runtime_error("the exchange simulator refused the demo credentials (HTTP " +
                             std::to_string(answer->status) + ")");
  }
}

}  // namespace harbrook::launcher
