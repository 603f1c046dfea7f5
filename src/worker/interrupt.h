#pragma once
// SIGINT and SIGTERM for the worker: the handler only raises a flag; the worker
// notices it at its safe points (before each contract, inside every sleep,
// between start steps), so no contract's pass is ever cut in half and waits end
// promptly.

namespace harbrook::worker {

// Thrown at a safe point once SIGINT or SIGTERM has arrived.
class Interrupted {};

// Installs the handler (SA_RESTART, so exchange I/O in flight is not broken).
void install_interrupt_handler();
bool interrupt_requested();
// Throws Interrupted when SIGINT or SIGTERM has arrived.
void check_interrupt();
// Sleeps `seconds`, waking at least every 50 ms to check for a signal.
void interruptible_sleep(double seconds);

}  // namespace harbrook::worker
