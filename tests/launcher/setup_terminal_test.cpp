// The setup on a real terminal (a pseudo-terminal here): the name is echoed as
// typed, the passwords are not.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "launcher/launcher_test_support.h"

namespace harbrook::launcher {
namespace {

class PseudoTerminalChild {
 public:
  explicit PseudoTerminalChild(const std::vector<std::string>& argv) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master_);
      ::close(slave);
      for (const char* name : {"HARBROOK_DATA_DIR", "ORVO_ACCOUNT_ROOT"}) ::unsetenv(name);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~PseudoTerminalChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `text` has appeared (true) or the terminal closes or 20 s pass.
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;  // EIO once the child has gone
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output;

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST(SetupTerminalTest, PasswordsAreReadWithoutEcho) {
  testing::TempDir dir;
  PseudoTerminalChild child({testing::harbrook_binary().string(), "setup", "--data-dir", (dir / "data").string()});
  ASSERT_TRUE(child.read_until("Administrator username [admin]: ")) << child.output;
  child.type("carol\n");
  ASSERT_TRUE(child.read_until("Set password (8-128 characters): ")) << child.output;
  child.type("tty-secret-77\n");
  ASSERT_TRUE(child.read_until("Repeat password: ")) << child.output;
  child.type("tty-secret-77\n");
  ASSERT_TRUE(child.read_until("Start: ")) << child.output;
  EXPECT_EQ(child.wait(), 0) << child.output;
  EXPECT_NE(child.output.find("carol"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("tty-secret"), std::string::npos) << child.output;
  auto users = read_users(dir / "data");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, "carol");
}

}  // namespace
}  // namespace harbrook::launcher
