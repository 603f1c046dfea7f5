// The console page and the static files.

#include <fstream>
#include <sstream>

#include "console/console_app.h"
#include "console/http/login_errors.h"
#include "console/routes/routes.h"
#include "core/roots.h"
#include "core/version.h"

namespace harbrook::console {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string content_type_of(const std::filesystem::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".ico", "image/x-icon"},                {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string extension = to_lower(file.extension().string());
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

// The file a static request names, or nothing when the name is malformed, would
// leave the static folder (also through a symbolic link) or is not a file.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& root, const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::filesystem::path relative(name);
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  std::error_code error;
  std::filesystem::path file = std::filesystem::canonical(root / relative, error);
  if (error) return std::nullopt;
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) return std::nullopt;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

Response page(RequestContext& context) {
  for (const auto& [name, value] : context.request.query_fields()) {
    if (equals_ignore_case(name, "username") || equals_ignore_case(name, "password")) return redirect_answer("/");
  }
  App& app = context.app;
  std::string html = read_text(app.static_dir() / (app.is_operator() ? "operations.html" : "index.html"));
  replace_all(html, "__APP_VERSION__", kReleaseId);
  replace_all(html, "__LOGIN_ERROR__", login_error_message(context.request.query_value("login_error")));
  if (app.is_operator()) replace_all(html, "__OPS_HINT__", "");
  Response response;
  response.set_header("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(html);
  return response;
}

Response static_route(RequestContext& context) {
  auto file = static_file(context.app.static_dir(), context.param("filename"));
  if (!file) return error_answer("文件不存在", 404);
  Response response;
  response.set_header("Content-Type", content_type_of(*file));
  response.body = read_text(*file);
  return response;
}

}  // namespace

void install_page_routes(App& app) {
  app.router().add("GET", "/", "index", page);
  app.router().add("GET", "/static/<path:filename>", "static", static_route);
}

}  // namespace harbrook::console
