#pragma once
// Delivery of alerts to the configured channels, on a thread of its own.
//
// submit() never waits: events go into a bounded queue (a full queue drops
// the event and records that in the delivery log). The delivery thread hands
// each event to every enabled channel that wants its kind, and each channel's
// message goes out on a sender thread of that channel, so a service that is
// slow or never answers holds up only its own channel. A channel sends at
// most one message per `min_interval` seconds: events that arrive meanwhile
// are folded into its next message. A failed send (connection failure,
// time-out, an answer the service does not accept) is tried again after the
// back-off delays, then given up; every attempt is one row of the delivery
// log (the newest 200, kept in <data dir>/runtime/alert-deliveries.json).
// Log rows name the channel and the result, never an address, token or
// answer body.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/channels.h"
#include "alerts/events.h"
#include "core/json.h"

namespace harbrook::alerts {

struct DeliveryOptions {
  size_t queue_limit = 256;
  double connect_timeout_seconds = 3;
  double read_timeout_seconds = 5;
  // Delays before the second, third, ... attempt; its size + 1 attempts in all.
  std::vector<double> backoff_seconds = {5, 30};
  double min_interval_seconds = 20;
  size_t max_folded = 20;  // events in one message at most
  // Loopback base address that replaces the official services' hosts (tests);
  // empty takes HARBROOK_ALERT_BASE_URL when that is a loopback address.
  std::string base_override;
  std::function<double()> now;  // epoch seconds; empty = system clock
};

inline constexpr size_t kDeliveryLogSize = 200;

class Dispatcher {
 public:
  Dispatcher(const ChannelStore& store, std::filesystem::path log_path, DeliveryOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void start();
  void stop();

  // False when the queue is full (the event is dropped).
  bool submit(AlertEvent event);
  // A test alert for one channel, sent at once whatever its rate limit and
  // event choice; false when the queue is full.
  bool submit_test(const std::string& channel_id, AlertEvent event);

  // The delivery log, newest first.
  Json log() const;
  // Blocks until the queue is empty and nothing waits to be sent or retried
  // (tests).
  void wait_idle();

 private:
  struct Item {
    AlertEvent event;
    std::string only_channel;  // test alerts
  };
  struct Batch {
    std::vector<AlertEvent> events;
    int attempts = 0;
    double due = 0;
    bool test = false;
    bool sending = false;  // on its channel's sender thread now
  };
  struct ChannelQueue {
    std::deque<AlertEvent> waiting;
    std::vector<Batch> batches;  // in flight or waiting for a retry
    double next_send = 0;
    std::thread sender;          // the attempt in flight, if any
    bool removed = false;        // dropped from the store while sending
  };
  // What a sender thread reports back to the delivery thread.
  struct Outcome {
    std::string channel_id;
    std::string channel_name;
    std::string channel_kind;
    double at = 0;
    bool ok = false;
    std::string result;
  };

  void run();
  double now() const;
  void take(Item item);
  // Starts what is due on the channels' sender threads; returns the earliest
  // time something else becomes due.
  double send_due();
  // Books the attempts that have ended: log rows, retries, give-ups.
  void settle(std::deque<Outcome> outcomes);
  // Sends `batch` of the channel on the channel's sender thread.
  void start_sending(const std::string& channel_id, const Channel& channel, Batch& batch,
                     const std::string& console_url);
  void record(const Json& row);

  const ChannelStore& store_;
  const std::filesystem::path log_path_;
  DeliveryOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;                      // guarded by mutex_
  std::deque<Outcome> outcomes_;                // guarded by mutex_
  int sending_ = 0;                             // delivery thread only
  std::map<std::string, ChannelQueue> pending_; // delivery thread only
  bool busy_ = false;                           // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  std::deque<Json> log_;                        // guarded by mutex_
  std::thread thread_;
};

}  // namespace harbrook::alerts
