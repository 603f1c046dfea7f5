#pragma once
// The Harbrook command line: parses the arguments, exports the executable's
// path, fixes the file-creation mask, then either runs the hidden worker mode
// or resolves and exports the data directory and runs one command (version,
// self-test, setup, the admin or operator console; no command = setup when the
// directory is not initialised, then the admin console). Returns the process
// exit status: 0 success, 1 a refusal or failure (message on stderr), 2 a
// command-line error (usage and "Harbrook: error: <message>" on stderr).

namespace harbrook::launcher {

int main(int argc, char** argv);

}  // namespace harbrook::launcher
