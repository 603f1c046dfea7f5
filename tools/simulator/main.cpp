// okx-simulator [--port N] [--host 127.0.0.1]
// Serves the simulated OKX REST API until SIGINT or SIGTERM. Prints
// "okx-simulator listening on http://<host>:<port>" once it accepts requests.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simulator/simulator.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string host = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "-p") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      port = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: okx-simulator [--port N] [--host ADDRESS]\n");
      return 2;
    }
  }
  // Block the signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  okxsim::Simulator simulator;
  try {
    simulator.start(port, host);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "okx-simulator: %s\n", error.what());
    return 1;
  }
  std::printf("okx-simulator listening on %s\n", simulator.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  simulator.stop();
  return 0;
}
