/*
 * Polls the control channel until a push turns up, a request fails or the deadline passes;
 * `delivered_` carries the position from one call to the next.
 */
#include "DemoPushChannel.h"

#include <thread>

#include "DemoHttp.h"

namespace demo {

std::optional<nlohmann::json> DemoPushChannel::next(std::string* problem,
                                                    std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string url = controlUrl_ + "/control/pushes?since=" + std::to_string(delivered_) +
                            "&to=" + registrationId_;
    const auto answer = controlExchange("GET", url, nullptr, problem);
    if (!answer) return std::nullopt;
    const nlohmann::json pushes = answer->value("pushes", nlohmann::json::array());
    if (!pushes.empty()) {
      // Only the first push is taken: with seq 5 and 6 listed, this call stores 5 and the next
      // asks with since=5.
      delivered_ = pushes[0].value("seq", delivered_);
      return pushes[0].value("payload", nlohmann::json::object());
    }
    // Checked after the request, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() > deadline) {
      *problem = "no push came for the device within " + std::to_string(timeout.count()) + " s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace demo
