#pragma once
// The alerts of one admin console: its channel store, delivery and watcher,
// built together and started with the console's background tasks.

#include <filesystem>
#include <memory>

#include "alerts/channels.h"
#include "alerts/delivery.h"
#include "alerts/watcher.h"

namespace harbrook::alerts {

class Service {
 public:
  Service(const std::filesystem::path& data_dir, WatcherOptions watcher, DeliveryOptions delivery = {});
  ~Service();

  // Starts delivery and the watcher's thread.
  void start();

  ChannelStore& channels() { return channels_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  Watcher& watcher() { return watcher_; }

 private:
  ChannelStore channels_;
  Dispatcher dispatcher_;
  Watcher watcher_;
};

}  // namespace harbrook::alerts
