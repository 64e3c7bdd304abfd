// One Bonjour browse of the local network for SFTP/SSH services ("_sftp-ssh._tcp." in "local.")
// and the IPv4 addresses they resolve to, through the environment's service browser. The browse
// ends when every service found has finished resolving, or after 3 s when none was found; after
// 10 s it reports what it has and browses on.
//
// Thread-safe. Its timers run on the environment's main queue, where the browser reports too; the
// object lives until its last timer has fired, whoever else lets go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMBonjourDevice.h"
#include "zelmor/platform/SerialQueue.h"
#include "zelmor/platform/ServiceBrowser.h"

namespace zlm {

class ZLMBonjourServices : public std::enable_shared_from_this<ZLMBonjourServices> {
 public:
  static constexpr char kServiceType[] = "_sftp-ssh._tcp.";
  static constexpr char kServiceDomain[] = "local.";

  // Service name to the last IPv4 address kept for it.
  using NameList = std::map<std::string, std::string>;
  using NameListCompletion = std::function<void(std::optional<NameList> names)>;

  // init: a browser from the environment and nothing found yet.
  static std::shared_ptr<ZLMBonjourServices> create();

  // Starts the browse. `completion` runs exactly once, on the main queue: with the names and
  // addresses once every service found has finished resolving (1.0 s after the last resolution),
  // with nothing when no service was found within 3.0 s (logged "Bonjour not available"), or at
  // 10.0 s with what has been gathered (logged "bonjour time out"). An object browses once: a
  // second call gets nothing at once, on the caller's thread.
  void getBonjourNameList(NameListCompletion completion);

  // The dotted quad of an IPv4 socket address; none unless the data is a whole sockaddr_in of
  // family AF_INET.
  static std::optional<std::string> getStringFromAddressData(
      const platform::SocketAddressData& address);

  // What the browse found so far; any thread.
  bool isBonjourAvailable() const { return isBonjourAvailable_.load(); }
  std::vector<platform::NetService> services() const;
  std::vector<ZLMBonjourDevice> bonjourDevices() const;
  NameList bonjourDevicesDict() const;
  int64_t aNetServiceCounter() const;

 private:
  ZLMBonjourServices();

  // The timers' targets and the browser's reports; each runs on the main queue.
  void checkForBonjour();
  void bonjourTimeOut();
  void didFindService(const platform::NetService& service);
  void netServiceDidResolveAddress(const platform::NetService& service,
                                   const std::vector<platform::SocketAddressData>& addresses);
  void didNotResolve();
  void checkForFinshedResolving();

  // Stops the browse and hands the browser over, to be destroyed outside the lock, on this
  // thread: with the browse ended and nothing left to resolve, it has no more to do, and an
  // object that a cancelled timer releases later no longer owns a connection to end. REQUIRES:
  // mutex_.
  std::unique_ptr<platform::ServiceBrowser> stopBrowserLocked();
  // The completion, handed out once: none once it has been. REQUIRES: mutex_.
  std::optional<NameListCompletion> takeCompletionLocked();

  std::atomic<bool> isBonjourAvailable_{false};
  mutable std::mutex mutex_;  // guards the members below; never held while a completion runs
  std::unique_ptr<platform::ServiceBrowser> browser_;  // none once the browse has ended
  std::vector<platform::NetService> services_;
  std::vector<ZLMBonjourDevice> bonjourDevices_;
  NameList bonjourDevicesDict_;
  std::shared_ptr<platform::TimerHandle> noServiceTimer_;
  std::shared_ptr<platform::TimerHandle> timeOutTimer_;
  int64_t aNetServiceCounter_ = 0;
  bool started_ = false;
  bool completed_ = false;
  NameListCompletion completion_;
};

}  // namespace zlm
