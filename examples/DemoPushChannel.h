// The demo's push channel: what a platform's push service is to a real host. It delivers the
// pushes that the local service addressed to the device's registration id, in order, as the
// notifications' user info (taken from the service's queue, GET /control/pushes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace demo {

class DemoPushChannel {
 public:
  DemoPushChannel(std::string controlUrl, std::string registrationId)
      : controlUrl_(std::move(controlUrl)), registrationId_(std::move(registrationId)) {}

  // The next push for the device, waiting up to `timeout` for it; none, with `problem` set,
  // when none comes.
  std::optional<nlohmann::json> next(std::string* problem,
                                     std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  const std::string controlUrl_;
  const std::string registrationId_;
  int64_t delivered_ = 0;  // the sequence number of the last push delivered
};

}  // namespace demo
