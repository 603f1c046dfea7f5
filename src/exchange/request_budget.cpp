#include "exchange/request_budget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/documents.h"
#include "exchange/exchange_api.h"

namespace harbrook {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Published {
  std::string_view method;
  std::string_view path;
  RateRule rule;
};

using Scope = RateRule::Scope;

// OKX v5 documentation, the "Rate Limit" and "Rate limit rule" lines of each
// endpoint (the same on the global, European and United States sites).
constexpr Published kPublished[] = {
    {"POST", "/api/v5/trade/order", {60, 2000ms, Scope::kUserInstrument}},
    {"GET", "/api/v5/trade/order", {60, 2000ms, Scope::kUserInstrument}},
    {"POST", "/api/v5/trade/cancel-order", {60, 2000ms, Scope::kUserInstrument}},
    {"POST", "/api/v5/trade/amend-order", {60, 2000ms, Scope::kUserInstrument}},
    {"GET", "/api/v5/trade/orders-pending", {60, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/trade/orders-algo-pending", {20, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/trade/order-algo", {20, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/trade/fills-history", {10, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/account/positions", {10, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/account/positions-history", {10, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/account/bills-archive", {5, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/account/balance", {10, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/account/config", {5, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/account/leverage-info", {20, 2000ms, Scope::kUser}},
    {"POST", "/api/v5/account/set-leverage", {20, 2000ms, Scope::kUser}},
    {"GET", "/api/v5/asset/balances", {6, 1000ms, Scope::kUser}},
    {"GET", "/api/v5/asset/withdrawal-history", {6, 1000ms, Scope::kUser}},
    {"GET", "/api/v5/public/instruments", {20, 2000ms, Scope::kAddressInstrumentType}},
    {"GET", "/api/v5/market/candles", {40, 2000ms, Scope::kAddress}},
    {"GET", "/api/v5/public/time", {10, 2000ms, Scope::kAddress}},
};

constexpr std::uint32_t kMagic = 0x48524231;  // "HRB1"
constexpr int kSlots = 96;
constexpr size_t kKeySize = 104;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t window_ns(const RateRule& rule) {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(rule.window).count() *
                                   kWindowMargin);
}

std::string text_field(const Json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The shared record. Plain data of fixed size, so that the file form and the
// in-memory form are the same bytes.
struct RequestBudget::Table {
  struct Slot {
    char key[kKeySize];
    std::int64_t blocked_until;  // monotonic ns; 0 = not blocked
    std::int64_t last_used;      // for choosing a slot to reuse
    std::uint32_t next;          // ring position of the next send time
    std::uint32_t reserved;
    std::int64_t sent[kMaxRuleLimit];  // send times, monotonic ns; 0 = empty
  };
  std::uint32_t magic;
  std::uint32_t slot_count;
  Slot slots[kSlots];

  void reset_if_foreign() {
    if (magic == kMagic && slot_count == kSlots) return;
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    magic = kMagic;
    slot_count = kSlots;
  }

  Slot& slot(const std::string& key, std::int64_t now) {
    char wanted[kKeySize] = {};
    std::memcpy(wanted, key.data(), std::min(key.size(), kKeySize - 1));
    Slot* free = nullptr;
    Slot* oldest = &slots[0];
    for (Slot& s : slots) {
      if (std::memcmp(s.key, wanted, kKeySize) == 0) return s;
      if (s.key[0] == '\0' && free == nullptr) free = &s;
      if (s.last_used < oldest->last_used || s.last_used > now) oldest = &s;
    }
    Slot& chosen = free != nullptr ? *free : *oldest;
    std::memset(static_cast<void*>(&chosen), 0, sizeof chosen);
    std::memcpy(chosen.key, wanted, kKeySize);
    return chosen;
  }
};

void RequestBudget::acquire(const std::string& key, const RateRule& rule, RequestPriority priority,
                            std::chrono::milliseconds max_wait) {
  const int limit = std::clamp(rule.limit, 1, kMaxRuleLimit);
  const std::int64_t window = window_ns(rule);
  const std::int64_t started = now_ns();
  const std::int64_t give_up = started + std::chrono::duration_cast<std::chrono::nanoseconds>(max_wait).count();
  while (true) {
    std::int64_t wait = 0;
    with_table([&](Table& table) {
      const std::int64_t now = now_ns();
      Table::Slot& slot = table.slot(key, now);
      slot.last_used = now;
      if (slot.blocked_until > now && slot.blocked_until - now <= window) {
        wait = slot.blocked_until - now;
        return;
      }
      // A background caller that has waited a whole window counts like the
      // trader, so that a busy trader slows the console down but never stops it.
      const bool trading = priority == RequestPriority::kTrading || now - started >= window;
      const int reserve = trading ? 0 : std::max(1, limit / 4);
      const int capacity = std::max(1, limit - reserve);
      std::array<std::int64_t, kMaxRuleLimit> recent{};
      int count = 0;
      for (int i = 0; i < limit; ++i) {
        const std::int64_t t = slot.sent[i];
        if (t > 0 && t <= now && now - t < window) recent[static_cast<size_t>(count++)] = t;
      }
      if (count < capacity) {
        slot.sent[slot.next % static_cast<std::uint32_t>(limit)] = now;
        slot.next = (slot.next + 1) % static_cast<std::uint32_t>(limit);
        return;
      }
      std::sort(recent.begin(), recent.begin() + count);
      // The send that must leave the window before one more fits.
      wait = recent[static_cast<size_t>(count - capacity)] + window - now;
      wait = std::max<std::int64_t>(wait, 1000000);
    });
    if (wait == 0) return;
    const std::int64_t now = now_ns();
    if (now + wait > give_up) {
      throw ExchangeError(ExchangeError::Kind::kTimeout, "OKX 请求频率配额不足，等待超时（" + key + "）");
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  }
}

void RequestBudget::back_off(const std::string& key, const RateRule& rule) {
  with_table([&](Table& table) {
    const std::int64_t now = now_ns();
    Table::Slot& slot = table.slot(key, now);
    slot.last_used = now;
    slot.blocked_until = std::max(slot.blocked_until, now + window_ns(rule));
  });
}

namespace {

class MemoryBudget : public RequestBudget {
 public:
  MemoryBudget() : table_(std::make_unique<Table>()) {
    std::memset(static_cast<void*>(table_.get()), 0, sizeof(Table));
    table_->reset_if_foreign();
  }

 protected:
  void with_table(const std::function<void(Table&)>& f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    f(*table_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Table> table_;  // guarded by mutex_
};

// The table mapped from its file. Threads of this process take the mutex;
// processes take the file's lock, which is only ever held while the table is
// read and updated. Should a holder stop while holding it, callers give up
// after kLockPatience instead of waiting for ever.
class FileBudget : public RequestBudget {
 public:
  explicit FileBudget(const fs::path& file) : file_(file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "请求配额文件无法打开：" + file.string());
    struct stat st {};
    if (::fstat(fd_, &st) != 0 ||
        (static_cast<size_t>(st.st_size) < sizeof(Table) && ::ftruncate(fd_, sizeof(Table)) != 0)) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "请求配额文件无法写入：" + file.string());
    }
    void* mapped = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "请求配额文件无法映射：" + file.string());
    }
    table_ = static_cast<Table*>(mapped);
  }

  ~FileBudget() override {
    ::munmap(table_, sizeof(Table));
    ::close(fd_);
  }

 protected:
  void with_table(const std::function<void(Table&)>& f) override {
    static constexpr auto kLockPatience = 2s;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        throw ExchangeError(ExchangeError::Kind::kConnection, "OKX 请求频率配额文件无法锁定");
      }
      if (std::chrono::steady_clock::now() > give_up) {
        throw ExchangeError(ExchangeError::Kind::kTimeout, "OKX 请求频率配额文件长时间被占用");
      }
      std::this_thread::sleep_for(1ms);
    }
    struct Unlock {
      int fd;
      ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{fd_};
    table_->reset_if_foreign();
    f(*table_);
  }

 private:
  fs::path file_;
  int fd_ = -1;
  std::mutex mutex_;
  Table* table_ = nullptr;  // guarded by mutex_ and the file lock
};

template <typename Make>
std::shared_ptr<RequestBudget> registered(const std::string& name, Make make) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<RequestBudget>> budgets;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto existing = budgets[name].lock()) return existing;
  std::shared_ptr<RequestBudget> made = make();
  budgets[name] = made;
  return made;
}

}  // namespace

std::shared_ptr<RequestBudget> RequestBudget::shared(const fs::path& file) {
  return registered("file:" + file.string(), [&] { return std::make_shared<FileBudget>(file); });
}

std::shared_ptr<RequestBudget> RequestBudget::in_memory(const std::string& name) {
  return registered("memory:" + name, [] { return std::make_shared<MemoryBudget>(); });
}

std::optional<RateRule> rate_rule(std::string_view method, std::string_view path) {
  for (const Published& p : kPublished) {
    if (p.method == method && p.path == path) return p.rule;
  }
  return std::nullopt;
}

bool is_public_rule(const RateRule& rule) {
  return rule.scope == Scope::kAddress || rule.scope == Scope::kAddressInstrumentType;
}

std::string rule_key(const RateRule& rule, std::string_view method, std::string_view path, const Json& params) {
  std::string key(method);
  key += ' ';
  key += path;
  if (rule.scope == Scope::kUserInstrument) key += " " + text_field(params, "instId");
  if (rule.scope == Scope::kAddressInstrumentType) key += " " + text_field(params, "instType");
  return key;
}

fs::path private_budget_file(const fs::path& dir, const std::string& base_url, const std::string& flag,
                             const std::string& api_key) {
  return dir / ("account-" + sha256_hex(base_url + "\n" + flag + "\n" + api_key).substr(0, 32) + ".budget");
}

fs::path public_budget_file(const fs::path& dir, const std::string& base_url) {
  return dir / ("site-" + sha256_hex(base_url).substr(0, 32) + ".budget");
}

fs::path default_budget_dir() {
  const char* env = std::getenv("HARBROOK_APP_DATA_DIR");
  if (env == nullptr || *env == '\0') return {};
  return fs::path(env) / "runtime" / "request-budget";
}

}  // namespace harbrook
