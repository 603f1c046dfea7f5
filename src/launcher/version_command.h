#pragma once
// `Harbrook version`: the release identifier on a line of its own.

#include <iosfwd>

namespace harbrook::launcher {

int run_version(std::ostream& out);

}  // namespace harbrook::launcher
