#pragma once
// The Harbrook command line: parses the arguments, fixes the file-creation mask,
// resolves and exports the data directory, then runs one command (version,
// self-test, setup, the admin or operator console, or the hidden worker mode).
// Returns the process exit status.

namespace harbrook::launcher {

int main(int argc, char** argv);

}  // namespace harbrook::launcher
