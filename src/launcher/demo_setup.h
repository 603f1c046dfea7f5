#pragma once
// The data directory of `Harbrook demo`: a throw-away installation that trades
// only on the loopback exchange simulator.
//
// claim_demo_directory makes `dir` ready for a fresh demo. It creates a missing
// directory (0700) and accepts an empty one or one an earlier demo made (it
// holds the marker file .harbrook-demo), whose entries it removes. Anything
// else raises ConflictError and is left untouched: a Harbrook installation
// that is not a demo, any other file, something that is not a directory, or
// an earlier demo's directory whose worker still runs.
//
// set_up_demo writes the installation into a claimed directory: the marker
// first, an administrator with a random password, orvo.json with the demo
// contracts (two USDT swaps and a USDT dated future, each switched off),
// .account.json, and random demo-mode API credentials in the credential store
// the console uses. It returns the password and the credentials; they are
// shown to nobody but the person who runs the demo (the password once) and
// registered with the simulator (register_demo_credentials).

#include <filesystem>
#include <string>

#include "core/json.h"
#include "exchange/credential_store.h"

namespace harbrook::launcher {

inline constexpr const char* kDemoMarker = ".harbrook-demo";
inline constexpr const char* kDemoAdministrator = "demo";

struct DemoInstallation {
  std::string password;     // the administrator's
  Credentials credentials;  // demo mode, for the simulator's demo account
};

void claim_demo_directory(const std::filesystem::path& dir);

DemoInstallation set_up_demo(const std::filesystem::path& dir);

// The demo's orvo.json: valid, every contract switched off.
Json demo_configuration();

// Adds the credentials as an API key of the simulator's demo account through
// its control interface at `simulator_url` (a loopback http address). Raises
// std::runtime_error when the simulator does not take them.
void register_demo_credentials(const std::string& simulator_url, const Credentials& credentials);

}  // namespace harbrook::launcher
