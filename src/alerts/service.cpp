#include "alerts/service.h"

namespace harbrook::alerts {

Service::Service(const std::filesystem::path& data_dir, WatcherOptions watcher, DeliveryOptions delivery)
    : channels_(data_dir),
      dispatcher_(channels_, data_dir / "runtime" / "alert-deliveries.json", std::move(delivery)),
      watcher_(data_dir, std::move(watcher), [this](AlertEvent event) { dispatcher_.submit(std::move(event)); }) {}

Service::~Service() {
  // The watcher hands events to delivery: it stops first.
  watcher_.stop();
  dispatcher_.stop();
}

void Service::start() {
  dispatcher_.start();
  watcher_.start();
}

}  // namespace harbrook::alerts
