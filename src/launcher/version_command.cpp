#include "launcher/version_command.h"

#include <ostream>

#include "core/version.h"

namespace harbrook::launcher {

int run_version(std::ostream& out) {
  out << kReleaseId << std::endl;
  return out ? 0 : 1;
}

}  // namespace harbrook::launcher
