#include "alerts/delivery.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "alerts/requests.h"
#include "core/documents.h"
#include "exchange/regions.h"

namespace harbrook::alerts {
namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct SendResult {
  bool ok = false;
  std::string result;
  int status = 0;
};

std::string code_of(const std::string& body) {
  try {
    const Json answer = parse_json(body);
    for (const char* key : {"errcode", "code", "StatusCode", "error_code"}) {
      if (answer.is_object() && answer.contains(key) && answer[key].is_number_integer()) {
        return std::string(key) + "=" + std::to_string(answer[key].get<long long>());
      }
    }
  } catch (const std::exception&) {
  }
  return "";
}

SendResult send(ChannelKind kind, const OutgoingRequest& request, const DeliveryOptions& options) {
  const auto parts = parse_url(request.url);
  if (!parts) return {false, "告警地址无效", 0};
  std::string origin = parts->scheme + "://" + (parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host);
  if (parts->port != 0) origin += ":" + std::to_string(parts->port);
  httplib::Headers headers;
  std::string content_type = "application/json";
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type") {
      content_type = value;
    } else {
      headers.emplace(name, value);
    }
  }
  try {
    httplib::Client client(origin);
    auto seconds = [](double value) {
      return std::chrono::microseconds(static_cast<long long>(value * 1e6));
    };
    client.set_connection_timeout(seconds(options.connect_timeout_seconds));
    client.set_read_timeout(seconds(options.read_timeout_seconds));
    client.set_write_timeout(seconds(options.read_timeout_seconds));
    client.set_follow_location(false);
    client.set_keep_alive(false);
    client.set_url_encode(false);
    auto answer = client.Post(parts->target, headers, request.body, content_type);
    if (!answer) return {false, "连接失败或超时", 0};
    if (answer->status < 200 || answer->status >= 300) {
      return {false, "HTTP " + std::to_string(answer->status), answer->status};
    }
    if (!accepted(kind, answer->status, answer->body)) {
      const std::string code = code_of(answer->body);
      return {false, code.empty() ? "服务未接受消息" : "服务未接受消息（" + code + "）", answer->status};
    }
    return {true, "已送达", answer->status};
  } catch (const std::exception&) {
    return {false, "连接失败或超时", 0};
  }
}

std::string effective_override(const std::string& given) {
  if (!given.empty()) return is_loopback_url(given) ? given : "";
  const char* env = std::getenv(kAlertBaseUrlVariable);
  if (env == nullptr || *env == '\0') return "";
  return is_loopback_url(env) ? env : "";
}

}  // namespace

Dispatcher::Dispatcher(const ChannelStore& store, std::filesystem::path log_path, DeliveryOptions options)
    : store_(store), log_path_(std::move(log_path)), options_(std::move(options)) {
  options_.base_override = effective_override(options_.base_override);
  try {
    const Json stored = read_json(log_path_, Json::array());
    if (stored.is_array()) {
      for (const Json& row : stored) {
        if (log_.size() >= kDeliveryLogSize) break;
        log_.push_back(row);
      }
    }
  } catch (const std::exception&) {
    // A damaged log starts afresh; it only informs.
  }
}

Dispatcher::~Dispatcher() { stop(); }

double Dispatcher::now() const { return options_.now ? options_.now() : system_now(); }

void Dispatcher::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void Dispatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Dispatcher::submit(AlertEvent event) {
  std::unique_lock lock(mutex_);
  if (queue_.size() >= options_.queue_limit) {
    Json row = {{"at", now()},          {"channel_id", ""},       {"channel_name", ""},
                {"channel_kind", ""},   {"events", Json::array({kind_token(event.kind)})},
                {"count", 1},           {"attempt", 0},           {"ok", false},
                {"result", "告警队列已满，该告警未发送"}, {"test", false}};
    lock.unlock();
    record(row);
    return false;
  }
  queue_.push_back(Item{std::move(event), ""});
  lock.unlock();
  wake_.notify_all();
  return true;
}

bool Dispatcher::submit_test(const std::string& channel_id, AlertEvent event) {
  event.kind = EventKind::kTest;
  std::unique_lock lock(mutex_);
  if (queue_.size() >= options_.queue_limit) return false;
  queue_.push_back(Item{std::move(event), channel_id});
  lock.unlock();
  wake_.notify_all();
  return true;
}

Json Dispatcher::log() const {
  std::lock_guard lock(mutex_);
  Json rows = Json::array();
  for (const Json& row : log_) rows.push_back(row);
  return rows;
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void Dispatcher::record(const Json& row) {
  std::lock_guard lock(mutex_);
  log_.push_front(row);
  while (log_.size() > kDeliveryLogSize) log_.pop_back();
  Json rows = Json::array();
  for (const Json& entry : log_) rows.push_back(entry);
  try {
    atomic_json(log_path_, rows, Sync::kNo);
  } catch (const std::exception&) {
    // The page still shows the rows kept in memory.
  }
}

void Dispatcher::take(Item item) {
  std::vector<Channel> channels;
  try {
    channels = store_.channels();
  } catch (const std::exception&) {
    return;  // a damaged channel store: nothing can be addressed
  }
  for (const Channel& channel : channels) {
    if (!item.only_channel.empty()) {
      if (channel.id != item.only_channel) continue;
      Batch batch;
      batch.events.push_back(item.event);
      batch.due = now();
      batch.test = true;
      pending_[channel.id].batches.push_back(std::move(batch));
      continue;
    }
    if (!channel.enabled || !channel.wants(item.event.kind)) continue;
    pending_[channel.id].waiting.push_back(item.event);
  }
}

void Dispatcher::settle(std::deque<Outcome> outcomes) {
  for (Outcome& outcome : outcomes) {
    auto it = pending_.find(outcome.channel_id);
    if (it == pending_.end()) continue;
    ChannelQueue& queue = it->second;
    if (queue.sender.joinable()) queue.sender.join();
    --sending_;
    auto batch = std::find_if(queue.batches.begin(), queue.batches.end(), [](const Batch& b) { return b.sending; });
    if (batch != queue.batches.end()) {
      batch->sending = false;
      ++batch->attempts;
      Json tokens = Json::array();
      for (const AlertEvent& event : batch->events) tokens.push_back(kind_token(event.kind));
      record(Json{{"at", outcome.at},
                  {"channel_id", outcome.channel_id},
                  {"channel_name", outcome.channel_name},
                  {"channel_kind", outcome.channel_kind},
                  {"events", std::move(tokens)},
                  {"count", batch->events.size()},
                  {"attempt", batch->attempts},
                  {"ok", outcome.ok},
                  {"result", outcome.result},
                  {"test", batch->test}});
      const size_t retries = options_.backoff_seconds.size();
      if (outcome.ok || batch->test || static_cast<size_t>(batch->attempts) > retries) {
        queue.batches.erase(batch);
      } else {
        batch->due = now() + options_.backoff_seconds[batch->attempts - 1];
      }
    }
    if (queue.removed) pending_.erase(it);
  }
}

void Dispatcher::start_sending(const std::string& channel_id, const Channel& channel, Batch& batch,
                               const std::string& console_url) {
  batch.sending = true;
  ++sending_;
  const double at = now();
  pending_[channel_id].sender = std::thread([this, channel, events = batch.events, console_url, at] {
    Outcome outcome;
    outcome.channel_id = channel.id;
    outcome.channel_name = channel.name;
    outcome.channel_kind = channel_token(channel.kind);
    outcome.at = at;
    try {
      const OutgoingRequest request = build_request(channel, events, console_url, at, options_.base_override);
      const SendResult result = send(channel.kind, request, options_);
      outcome.ok = result.ok;
      outcome.result = result.result;
    } catch (const std::exception&) {
      outcome.result = "告警地址无效";
    }
    {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
    }
    wake_.notify_all();
  });
}

double Dispatcher::send_due() {
  std::map<std::string, Channel> channels;
  try {
    for (Channel& channel : store_.channels()) channels.emplace(channel.id, std::move(channel));
  } catch (const std::exception&) {
    return now() + 5;
  }
  std::string console_url;
  try {
    console_url = store_.console_url();
  } catch (const std::exception&) {
  }
  double next_due = kNever;
  for (auto it = pending_.begin(); it != pending_.end();) {
    ChannelQueue& queue = it->second;
    const bool sending = queue.sender.joinable();
    auto found = channels.find(it->first);
    if (found == channels.end()) {
      // The channel was removed: forget it, once its attempt in flight ended.
      if (!sending) {
        it = pending_.erase(it);
        continue;
      }
      queue.removed = true;
      queue.waiting.clear();
      std::erase_if(queue.batches, [](const Batch& b) { return !b.sending; });
      ++it;
      continue;
    }
    const Channel& channel = found->second;
    const bool retrying = std::any_of(queue.batches.begin(), queue.batches.end(), [](const Batch& b) { return !b.test; });
    if (!queue.waiting.empty() && !retrying && now() >= queue.next_send) {
      Batch batch;
      while (!queue.waiting.empty() && batch.events.size() < options_.max_folded) {
        batch.events.push_back(std::move(queue.waiting.front()));
        queue.waiting.pop_front();
      }
      batch.due = now();
      queue.batches.push_back(std::move(batch));
      queue.next_send = now() + options_.min_interval_seconds;
    }
    // One attempt at a time per channel; while it runs, its end wakes the
    // delivery thread, so the channel's other batches need no wake-up time.
    for (Batch& batch : queue.batches) {
      if (sending || queue.sender.joinable()) break;
      if (batch.due > now()) {
        next_due = std::min(next_due, batch.due);
        continue;
      }
      start_sending(it->first, channel, batch, console_url);
    }
    if (!queue.waiting.empty()) next_due = std::min(next_due, std::max(queue.next_send, now()));
    if (queue.waiting.empty() && queue.batches.empty() && !queue.sender.joinable()) {
      // Keep the rate-limit mark while it matters; forget the channel after.
      if (queue.next_send <= now()) {
        it = pending_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return next_due;
}

void Dispatcher::run() {
  double next_due = kNever;
  for (;;) {
    std::deque<Item> items;
    std::deque<Outcome> outcomes;
    {
      std::unique_lock lock(mutex_);
      // Work waiting for a retry, for a channel's rate limit or on a sender
      // thread keeps it busy.
      busy_ = next_due != kNever || sending_ > 0;
      if (queue_.empty() && outcomes_.empty() && !busy_) idle_.notify_all();
      while (!stopping_ && queue_.empty() && outcomes_.empty()) {
        if (next_due != kNever && now() >= next_due) break;
        const double wait = next_due == kNever ? 3600 : std::clamp(next_due - now(), 0.01, 1.0);
        wake_.wait_for(lock, std::chrono::microseconds(static_cast<long long>(wait * 1e6)));
      }
      if (stopping_) break;
      items.swap(queue_);
      outcomes.swap(outcomes_);
      busy_ = true;
    }
    for (Item& item : items) take(std::move(item));
    settle(std::move(outcomes));
    next_due = send_due();
  }
  // Attempts in flight end by their time-outs.
  for (auto& [id, queue] : pending_) {
    if (queue.sender.joinable()) queue.sender.join();
  }
}

}  // namespace harbrook::alerts
