#include "launcher/command_line.h"

#include <climits>
#include <cstdlib>

namespace harbrook::launcher {
namespace {

struct CommandName {
  const char* name;
  Command command;
  const char* help;
};

// One table drives parsing and the help text.
constexpr CommandName kCommands[] = {
    {"serve", Command::kServe, "serve the admin console (also what no command does)"},
    {"operations", Command::kOperations, "serve the restricted operator console"},
    {"setup", Command::kSetup, "create a data directory and its first administrator"},
    {"self-test", Command::kSelfTest, "check this executable offline on throw-away data"},
    {"demo", Command::kDemo, "try the console on a simulated exchange (loopback only, throw-away data)"},
    {"version", Command::kVersion, "print the release identifier"},
    {"reset-2fa", Command::kResetSecondFactor, "remove the administrator's two-step verification (audited)"},
};

std::string choices() {
  std::string out;
  for (const auto& c : kCommands) {
    if (!out.empty()) out += ", ";
    out += "'" + std::string(c.name) + "'";
  }
  return out;
}

bool is_negative_number(const std::string& text) {
  if (text.size() < 2 || text[0] != '-') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// A whole number with an optional sign. Values too large to hold are kept as
// the largest representable one so that the range check still rejects them.
std::optional<long long> parse_whole_number(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
  }
  return negative ? -value : value;
}

// Seconds written as a plain decimal number, 0 <= value < 3.
std::optional<double> parse_loop_pause(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(value >= 0) || !(value < 3)) return std::nullopt;
  return value;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cli;
  bool command_seen = false;
  bool options_done = false;

  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      cli.help = true;
      return cli;
    }
  }

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg)) {
      std::string name = arg;
      std::optional<std::string> inline_value;
      if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
      auto flag = [&](bool& field) {
        if (inline_value) throw UsageError("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
        field = true;
      };
      auto value = [&]() -> std::string {
        if (inline_value) return *inline_value;
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                     !is_negative_number(args[i + 1]))) {
          throw UsageError("argument " + name + ": expected one argument");
        }
        return args[++i];
      };
      if (name == "--data-dir") {
        cli.data_dir = value();
      } else if (name == "--host") {
        cli.host = value();
      } else if (name == "--port") {
        const std::string text = value();
        cli.port = parse_whole_number(text);
        if (!cli.port) throw UsageError("argument --port: invalid int value: '" + text + "'");
      } else if (name == "--simulator") {
        cli.simulator = value();
      } else if (name == "--no-browser") {
        flag(cli.no_browser);
      } else if (name == "--worker") {
        flag(cli.worker);
      } else if (name == "--mode") {
        const std::string text = value();
        if (text != "demo" && text != "live") {
          throw UsageError("argument --mode: invalid choice: '" + text + "' (choose from 'demo', 'live')");
        }
        cli.mode = text;
      } else if (name == "--loop-pause") {
        const std::string text = value();
        cli.loop_pause = parse_loop_pause(text);
        if (!cli.loop_pause) throw UsageError("argument --loop-pause: invalid value: '" + text + "'");
      } else {
        throw UsageError("unrecognized arguments: " + arg);
      }
      continue;
    }
    if (command_seen) throw UsageError("unrecognized arguments: " + arg);
    bool known = false;
    for (const auto& c : kCommands) {
      if (arg == c.name) {
        cli.command = c.command;
        known = true;
      }
    }
    if (!known) throw UsageError("argument command: invalid choice: '" + arg + "' (choose from " + choices() + ")");
    command_seen = true;
  }
  if (cli.loop_pause && !cli.worker) throw UsageError("argument --loop-pause: only allowed with --worker");
  if (cli.simulator && cli.command != Command::kDemo) throw UsageError("argument --simulator: only allowed with demo");
  if (cli.host && cli.command == Command::kDemo) {
    throw UsageError("argument --host: not allowed with demo (the demo listens on 127.0.0.1 only)");
  }
  return cli;
}

std::string usage_text() {
  std::string names;
  for (const auto& c : kCommands) {
    if (!names.empty()) names += ',';
    names += c.name;
  }
  std::string text = "usage: ";
  text += kProgramName;
  text += " [-h] [--data-dir DATA_DIR] [--host HOST] [--port PORT] [--no-browser] [--simulator PATH] [{";
  text += names;
  text += "}]\n";
  return text;
}

std::string help_text() {
  std::string out = usage_text();
  out += "\nRuns the Harbrook console. Starting a console never starts trading.\n\ncommands:\n";
  for (const auto& c : kCommands) {
    std::string name = std::string("  ") + c.name;
    name.resize(24, ' ');
    out += name + c.help + "\n";
  }
  out +=
      "\noptions:\n"
      "  -h, --help            show this help message and exit\n"
      "  --data-dir DATA_DIR   data directory (default: $HARBROOK_DATA_DIR, else 'data'\n"
      "                        next to the executable)\n"
      "  --host HOST           listening address (default: $WEB_HOST, else 127.0.0.1)\n"
      "  --port PORT           listening port (default: $WEB_PORT, else 9002; the\n"
      "                        operator console uses 5001)\n"
      "  --no-browser          do not open the browser on Windows\n"
      "  --simulator PATH      demo: the okx-simulator executable (default: next to this\n"
      "                        executable, else in tools/ beside it, as in the build tree)\n"
      "\ndemo: a fresh administrator (password printed once), random demo credentials\n"
      "and three contracts switched off, in --data-dir (an empty directory or an\n"
      "earlier demo's, emptied first) or else a temporary directory removed at the\n"
      "end; the console on 127.0.0.1:PORT (default 9002) trades only with the\n"
      "simulator's random-walk market on 127.0.0.1. Ctrl-C stops it all.\n"
      "\nbacktests (their own options, see README):\n"
      "  Harbrook history fetch --symbol S --from T --to T [--data-dir DIR]\n"
      "  Harbrook backtest --config FILE --symbol S [...] [--from T] [--to T] [--json] ...\n";
  return out;
}

}  // namespace harbrook::launcher
