#include "launcher/self_test_command.h"

#include <iostream>

namespace harbrook::launcher {

// The self-test exercises the console, the credential store and the worker;
// until those exist in this build it cannot vouch for anything, so it fails
// plainly rather than reporting a pass.
int run_self_test(const std::filesystem::path& executable) {
  (void)executable;
  std::cerr << "Harbrook: self-test is not available in this build" << std::endl;
  return 1;
}

}  // namespace harbrook::launcher
