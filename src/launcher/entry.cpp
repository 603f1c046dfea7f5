#include "launcher/entry.h"

#include <iostream>

namespace harbrook::launcher {

int main(int, char**) {
  std::cerr << "Harbrook: not built yet\n";
  return 1;
}

}  // namespace harbrook::launcher
