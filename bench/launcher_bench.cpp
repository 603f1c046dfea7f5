// Start-up cost of the executable: `Harbrook version` from spawn to exit, the
// floor under every command (and under each worker the console starts).
// The executable is HARBROOK_BINARY, else ../Harbrook from this program.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/command_line.h"

extern char** environ;

namespace {

std::filesystem::path harbrook_path() {
  if (const char* env = std::getenv("HARBROOK_BINARY"); env && *env) return env;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "Harbrook";
}

void BM_VersionProcess(benchmark::State& state) {
  const std::string path = harbrook_path().string();
  if (::access(path.c_str(), X_OK) != 0) {
    state.SkipWithError(("no executable at " + path).c_str());
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("version"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("version failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_VersionProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseCommandLine(benchmark::State& state) {
  const std::vector<std::string> args{"serve", "--data-dir", "/srv/harbrook", "--host", "0.0.0.0", "--port", "9002"};
  for (auto _ : state) benchmark::DoNotOptimize(harbrook::launcher::parse_command_line(args));
}
BENCHMARK(BM_ParseCommandLine);

}  // namespace
