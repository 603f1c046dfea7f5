/*
 * Starts programs with posix_spawn and finds existing children through /proc. run_child stays with
 * its child: it collects both outputs through pipes until they close or the deadline passes, then
 * reaps the process. start_child returns as soon as the child is started, leaving the caller to
 * reap it and to close any output descriptor it receives. Pipe owns the descriptors in both, so an
 * exception on the way closes them.
 */
#include "launcher/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace harbrook::launcher {
namespace {

class Pipe {
 public:
  Pipe() {
    // With O_CLOEXEC the original ends vanish when the child executes its program. The copies that
    // adddup2 puts on standard output and error do not carry the flag and stay open.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }
  // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it.
  int release_read() {
    const int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Reads what is there; returns false at end of file (or on a read error).
bool drain(int fd, std::string& into) {
  char buffer[4096];
  // Makes a single read of at most 4096 bytes, so one busy stream cannot keep the caller from the
  // other; what remains makes the next poll return at once.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted or not yet ready read leaves the stream open, to be polled again.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Waiting also reaps the child, so none is left as a zombie. A signal that interrupts the wait
// only restarts it.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      std::chrono::milliseconds limit) {
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> argv;
  // posix_spawn wants pointers to non-const char. They point into args, which must stay unchanged
  // until the call returns.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  // The parent must drop its own write ends, otherwise the pipes would never report end of file,
  // even after the child has exited.
  out.close_write();
  err.close_write();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  // Both streams are watched together; reading one to its end first could block a child that has
  // filled the other pipe.
  while (out_open || err_open) {
    // Recomputed on each round, so neither output nor signals extend the limit. Less than one
    // whole millisecond left rounds to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores an entry whose descriptor is -1, which takes a finished stream out of the wait.
    pollfd fds[2] = {{out_open ? out.read_end() : -1, POLLIN, 0}, {err_open ? err.read_end() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain(out.read_end(), result.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain(err.read_end(), result.err);
  }
  // Both outputs are closed (the child is ending) or the child was killed.
  const int status = wait_for(pid);
  // After a kill the status stays at -1, while output collected up to then is kept in the result.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}


StartedChild start_child(const ChildLaunch& launch) {
  std::unique_ptr<Pipe> out;
  if (launch.pipe_output) out = std::make_unique<Pipe>();
  // The child performs these actions in the order they are added. The log is opened before the
  // change of directory, so a relative log path is taken from the launcher's directory, not from
  // launch.cwd.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error already points at the log here. Without a pipe, standard output becomes a copy
  // of it, so both share one open file and append in turn.
  if (out) {
    ::posix_spawn_file_actions_adddup2(&actions, out->write_end(), STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  ::posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  // Blocked and ignored signals are inherited through exec, so both are reset explicitly;
  // otherwise a child could ignore a request to stop.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t every;
  sigfillset(&every);
  ::posix_spawnattr_setsigdefault(&attributes, &every);

  // These copies supply writable text for the pointer arrays and must not be changed before
  // posix_spawn returns.
  std::vector<std::string> args = launch.args;
  std::vector<std::string> env = launch.env;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  StartedChild child;
  const int rc = ::posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + launch.args[0] + ": " + std::strerror(rc));
  if (out) {
    // Leaves the child's side as the writer, so the reader of child.output sees end of file once
    // the child and any heirs of that stream have closed it.
    out->close_write();
    child.output = out->release_read();
  }
  return child;
}

// Gives a snapshot: processes may start or end during the scan. If /proc cannot be opened, the
// list is empty.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;  // ended meanwhile
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." the last parenthesis is the one after b, so the fields left are "S 7
    // ...": state S, parent 7. Splitting the whole line at blanks would misread such names.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long ppid = -1;
    if (fields >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stoll(name)));
  }
  return children;
}

}  // namespace harbrook::launcher
