#pragma once
// An account root for the real worker process (`Harbrook --worker --mode demo`)
// talking to the loopback simulator: the account marker, the simulator's demo
// credentials saved as the console saves them, the worker's command line and
// environment, and readers for what the worker writes back. Also the plain
// linear test contract the process-level suites trade.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/process.h"

namespace harbrook::testing {

// Writes the account marker `.account.json` ({"id": "default"}).
void prepare_account_root(const std::filesystem::path& root);

// Saves the simulator's demo API key, secret and passphrase for the demo mode.
void save_demo_credentials(const std::filesystem::path& root);

// The worker's command line: `<Harbrook> --worker --mode demo`.
std::vector<std::string> worker_argv();
// The same with the test-only `--loop-pause 0.05`, for scenarios that step
// through many decision passes.
std::vector<std::string> quick_worker_argv();

// Runs in `root` with ORVO_ACCOUNT_ROOT and HARBROOK_APP_DATA_DIR set to it and
// HARBROOK_OKX_BASE_URL to `okx_base_url`; ORVO_ACCOUNT_ID, OKX_FLAG and
// ORVO_STATE_FILE of the test's own environment are removed.
ProcessOptions worker_options(const std::filesystem::path& root, const std::string& okx_base_url,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// For scenarios that step through many decision passes (with
// quick_worker_argv): no analysis feed (a closed loopback port).
void quicken_worker_loop(ProcessOptions& options);

// runtime/telemetry.json of the root; an empty object while there is none.
Json read_telemetry(const std::filesystem::path& root);

// One attempt to queue risk-lock release commands as the console does, under
// runtime/commands.lock; false when the worker holds the lock just then (it
// does briefly at the top of every loop), so the caller tries again.
bool try_queue_commands(const std::filesystem::path& root, const Json& commands);

// The demo mode's state file.
std::filesystem::path demo_state_path(const std::filesystem::path& root);

// A field as the simulator and the state file carry it: a string as it is,
// null as "", anything else as its JSON text.
std::string field_text(const Json& value);
// A number, or a number written as a string; 0 for null, "" and other kinds.
double field_number(const Json& value);

// The open size of `inst_id` on each side ("long", "short") in the simulator's
// positions rows.
std::map<std::string, double> open_sizes(const Json& positions, const std::string& inst_id);

// A placed order's request body as "<side> <posSide> <ordType> <sz>[ @<px>]".
std::string order_line(const Json& body);

// A live linear swap with face value 1, lot 1, minimum 1, tick 0.01, settled
// in USDT, leverage up to 100, for simulator.set_instrument.
Json linear_test_contract(const std::string& inst_id);

}  // namespace harbrook::testing
