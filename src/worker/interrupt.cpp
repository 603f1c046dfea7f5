#include "worker/interrupt.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace harbrook::worker {
namespace {

volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  // What a service manager sends at shutdown: the same orderly end.
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupt_requested() { return g_interrupted != 0; }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

void interruptible_sleep(double seconds) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  check_interrupt();
  while (steady_clock::now() < until) {
    const auto left = until - steady_clock::now();
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
    check_interrupt();
  }
}

}  // namespace harbrook::worker
