#pragma once
// The web console: create_app builds the admin or operator console over a data
// directory (control store, routes, request guard); serve listens with 8 request
// threads until the process ends. The application's request handling is also
// reachable without a socket (see the in-process client) for the self-test.

#include <filesystem>
#include <memory>
#include <string>

namespace harbrook::console {

enum class ConsoleKind { kAdmin, kOperator };

class App;

std::shared_ptr<App> create_app(const std::filesystem::path& data_dir, ConsoleKind kind);

// Blocks serving requests. Returns false when the address cannot be bound.
bool serve(App& app, const std::string& host, int port);

}  // namespace harbrook::console
