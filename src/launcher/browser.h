#pragma once
// Opening the operator's default browser at the console (Windows only).
//
// kCanOpenBrowser is false on every other system, where open_browser_later
// does nothing. On Windows it opens the page 1.5 seconds later from a detached
// background thread that never keeps the process alive.

#include <string>

namespace harbrook::launcher {

#ifdef _WIN32
inline constexpr bool kCanOpenBrowser = true;
#else
inline constexpr bool kCanOpenBrowser = false;
#endif

// The page to open for a console listening on host:port. A wildcard listening
// address is not something a browser can visit, so it becomes the loopback one.
std::string browser_url(const std::string& host, long long port);

void open_browser_later(const std::string& url);

}  // namespace harbrook::launcher
