/*
 * Forms the console's address and, on Windows, hands a URL to the shell after a pause without
 * holding up the caller.
 */
#include "launcher/browser.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <thread>
#endif

namespace harbrook::launcher {

std::string browser_url(const std::string& host, long long port) {
  const std::string visible = (host == "0.0.0.0" || host == "::") ? "127.0.0.1" : host;
  return "http://" + visible + ":" + std::to_string(port) + "/";
}

#ifdef _WIN32
void open_browser_later(const std::string& url) {
  // The lambda copies url because the detached thread outlives this call and perhaps the caller's
  // string.
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }).detach();
}
#else
void open_browser_later(const std::string&) {}
#endif

}  // namespace harbrook::launcher
