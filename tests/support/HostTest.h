// The fixture of the tests that drive the library the way a host does, through include/zelmor
// alone: the local service's fixture, a reachability that the test switches, a delegate that
// records what it hears, a pairing made with a server payload that the service issued, and waits
// for completions that also hold them to running exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ServiceTest.h"
#include "zelmor/Platform.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/Network.h"

namespace zlm::test {

class HostTest : public ServiceTest {
 protected:
  explicit HostTest(bool manualClock = false) : ServiceTest(manualClock) {}

  // Installs the reachability (online) before the library's first use, starts the library as a
  // host does (push refused, so pairing and token waits go without pushes) and sets the
  // recording delegate.
  void SetUp() override;
  // Lets the transport go (which joins every exchange), then fails the test for every await
  // whose completion ran more than once.
  void TearDown() override;

  // Pairs the device through a pushless server payload, as the host's backend would obtain it,
  // and keeps its fingerprint in fingerprint_.
  void pairAsHost();
  void setOnline(bool online);

  // Runs `start` and waits for its completion; a second completion fails the test.
  std::optional<Error> await(const std::function<void(Zelmor::ErrorCompletion)>& start);

  // What the recording delegate heard, in order.
  struct Heard {
    std::string passcode;
    std::string thread;
  };
  struct TokenStatus {
    std::optional<Json> sessionInfo;
    std::optional<Error> error;
    std::string thread;
  };
  std::vector<Heard> passcodes() const;
  std::vector<TokenStatus> tokenStatuses() const;
  // Runs in the delegate for every passcode, on the delegate's thread, before it is recorded.
  // Set it before the library can take a passcode.
  void onPasscode(std::function<void(const std::string& passcode)> action);

  // The eight-digit passcodes of the security headers the service received since `since`, in
  // order of arrival.
  std::vector<std::string> securityHeaderPasscodes(int64_t since = 0);
  int64_t exchangeCount() { return static_cast<int64_t>(exchanges().size()); }
  // Whether the service takes `passcode` (six digits) as the device's next one.
  bool serviceAccepts(const std::string& passcode);
  // How many log records of `level` ("INFO", "WARNING", ...) contain `text`.
  size_t loggedAt(const std::string& level, const std::string& text) const;

  std::shared_ptr<ZelmorDelegate> delegate_;
  std::shared_ptr<platform::FixedReachability> reachability_ =
      std::make_shared<platform::FixedReachability>();

 private:
  // Shared with the delegate's members, which may still run while the fixture goes away.
  struct Recorder {
    std::mutex mutex;
    std::function<void(const std::string&)> onPasscode;  // set before any passcode
    std::vector<Heard> passcodes;                        // guarded by mutex
    std::vector<TokenStatus> tokenStatuses;              // guarded by mutex
  };
  const std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::vector<std::shared_ptr<std::atomic<int>>> completions_;
};

}  // namespace zlm::test
