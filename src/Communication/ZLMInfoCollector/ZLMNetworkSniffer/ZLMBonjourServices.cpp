/*
 * Browses for services, resolves each one accepted and reports a map of names to addresses. A
 * found service is appended to services_ and its resolution started; each resolution, good or
 * failed, ends in a step that counts it against the size of services_. That count, the check for
 * no service and the time-out compete to report, and whichever takes the completion first wins.
 * They share their state under mutex_ and run the completion only after releasing it.
 */
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMBonjourServices.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "Other/ZLMLogger.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;

constexpr char kClassName[] = "ZLMBonjourServices";

std::shared_ptr<platform::SerialQueue> mainQueue() {
  return platform::Environment::shared().mainQueue();
}

// Clears the caller's handle as well, so cancelling twice or with no timer does nothing.
void cancel(std::shared_ptr<platform::TimerHandle>& timer) {
  if (timer) timer->cancel();
  timer.reset();
}

}  // namespace

std::shared_ptr<ZLMBonjourServices> ZLMBonjourServices::create() {
  return std::shared_ptr<ZLMBonjourServices>(new ZLMBonjourServices());
}

ZLMBonjourServices::ZLMBonjourServices()
    : browser_(platform::Environment::shared().serviceDiscovery()->makeBrowser()) {}

void ZLMBonjourServices::getBonjourNameList(NameListCompletion completion) {
  std::unique_lock lock(mutex_);
  if (started_) {
    // Unlocked first, because the completion may call back into this object and the mutex is not
    // recursive.
    lock.unlock();
    completion(std::nullopt);
    return;
  }
  started_ = true;
  completion_ = std::move(completion);
  // This object owns the browser, so a strong pointer in the browser's callback could keep both
  // alive in a cycle.
  const std::weak_ptr<ZLMBonjourServices> weak = weak_from_this();
  browser_->searchForServices(kServiceType, kServiceDomain,
                              [weak](const platform::NetService& service) {
                                if (const auto self = weak.lock()) self->didFindService(service);
                              });
  // Like the platform's timers, these keep their target alive until they fire.
  const auto self = shared_from_this();
  const auto main = mainQueue();
  noServiceTimer_ = main->after(3s, [self] { self->checkForBonjour(); });
  timeOutTimer_ = main->after(10s, [self] { self->bonjourTimeOut(); });
}

// The move leaves browser_ null, which is how didFindService() knows that the browse has ended. A
// second call returns null.
std::unique_ptr<platform::ServiceBrowser> ZLMBonjourServices::stopBrowserLocked() {
  if (browser_) browser_->stop();
  return std::move(browser_);
}

// Testing and setting completed_ under one lock is what keeps two competing endings from both
// reporting.
std::optional<ZLMBonjourServices::NameListCompletion> ZLMBonjourServices::takeCompletionLocked() {
  if (completed_ || !completion_) return std::nullopt;
  completed_ = true;
  return std::exchange(completion_, nullptr);
}

void ZLMBonjourServices::didFindService(const platform::NetService& service) {
  isBonjourAvailable_.store(true);
  std::lock_guard lock(mutex_);
  if (!browser_) return;  // a report that was on its way when the browse ended
  // Added before its resolution starts, so the target count already includes this service when the
  // result comes in. A service reported twice counts twice and is resolved twice.
  services_.push_back(service);
  const std::weak_ptr<ZLMBonjourServices> weak = weak_from_this();
  browser_->resolve(service, [weak, service](auto addresses) {
    const auto self = weak.lock();
    if (!self) return;
    if (addresses) {
      self->netServiceDidResolveAddress(service, *addresses);
    } else {
      self->didNotResolve();
    }
  });
}

void ZLMBonjourServices::netServiceDidResolveAddress(
    const platform::NetService& service,
    const std::vector<platform::SocketAddressData>& addresses) {
  {
    std::lock_guard lock(mutex_);
    ZLMBonjourDevice device(service.name);
    for (const auto& address : addresses) {
      // Other families and any-addresses say nothing of where the neighbour is.
      const std::optional<std::string> text = getStringFromAddressData(address);
      if (!text || *text == "0.0.0.0") continue;
      device.ips().push_back(*text);
      bonjourDevicesDict_[service.name] = *text;
    }
    if (!device.ips().empty()) bonjourDevices_.push_back(std::move(device));
  }
  // A service found during this second raises the target, so the browse goes on instead of ending
  // with the earlier ones.
  mainQueue()->after(1s, [self = shared_from_this()] { self->checkForFinshedResolving(); });
}

// A failure must be counted too, or the total would never be reached and only the time-out could
// report. It is counted without the one-second delay.
void ZLMBonjourServices::didNotResolve() {
  checkForFinshedResolving();
}

void ZLMBonjourServices::checkForFinshedResolving() {
  std::optional<NameListCompletion> completion;
  NameList names;
  // Declared outside the locked block so that the browser is destroyed after mutex_ is released.
  std::unique_ptr<platform::ServiceBrowser> finished;
  {
    std::lock_guard lock(mutex_);
    ++aNetServiceCounter_;
    // With three services found, the first two results return here and the third goes on to end
    // the browse.
    if (aNetServiceCounter_ != static_cast<int64_t>(services_.size())) return;
    cancel(timeOutTimer_);
    finished = stopBrowserLocked();
    // A resolution that ends after the time-out has reported finds the completion spent.
    completion = takeCompletionLocked();
    // Copied rather than moved, as bonjourDevicesDict() still serves the map afterwards.
    names = bonjourDevicesDict_;
  }
  if (completion) (*completion)(std::move(names));
}

void ZLMBonjourServices::checkForBonjour() {
  std::optional<NameListCompletion> completion;
  std::unique_ptr<platform::ServiceBrowser> finished;
  {
    std::lock_guard lock(mutex_);
    noServiceTimer_.reset();
    // Once a service has been found, ending the browse is left to the resolution count.
    if (isBonjourAvailable_.load()) return;
    finished = stopBrowserLocked();
    cancel(timeOutTimer_);
    completion = takeCompletionLocked();
  }
  if (!completion) return;
  ZLM_LOG(ZLMLogLevelError, kClassName, "", "Bonjour not available");
  (*completion)(std::nullopt);
}

void ZLMBonjourServices::bonjourTimeOut() {
  ZLM_LOG(ZLMLogLevelError, kClassName, "", "bonjour time out");
  std::optional<NameListCompletion> completion;
  NameList names;
  {
    std::lock_guard lock(mutex_);
    timeOutTimer_.reset();
    // The browser is left running, so later resolutions still fill the getters. With nothing
    // resolved the caller gets an empty map, unlike the missing one that checkForBonjour() passes.
    completion = takeCompletionLocked();
    names = bonjourDevicesDict_;
  }
  if (completion) (*completion)(std::move(names));
}

std::optional<std::string> ZLMBonjourServices::getStringFromAddressData(
    const platform::SocketAddressData& address) {
  // The family comes first in every socket address; only a whole IPv4 one is read further.
  sa_family_t family = 0;
  if (address.size() < sizeof family) return std::nullopt;
  std::memcpy(&family, address.data(), sizeof family);
  if (family != AF_INET || address.size() < sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, address.data(), sizeof in);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// This and the getters below return copies, so a caller can go through them while the browse still
// adds entries.
std::vector<platform::NetService> ZLMBonjourServices::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

std::vector<ZLMBonjourDevice> ZLMBonjourServices::bonjourDevices() const {
  std::lock_guard lock(mutex_);
  return bonjourDevices_;
}

ZLMBonjourServices::NameList ZLMBonjourServices::bonjourDevicesDict() const {
  std::lock_guard lock(mutex_);
  return bonjourDevicesDict_;
}

int64_t ZLMBonjourServices::aNetServiceCounter() const {
  std::lock_guard lock(mutex_);
  return aNetServiceCounter_;
}

}  // namespace zlm
