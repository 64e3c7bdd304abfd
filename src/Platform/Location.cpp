/*
 * Passes locations, headings and errors that the host delivers on to the delegates of the managers
 * that are listening. Managers enter themselves in the provider's list, and their flags and
 * delegates are guarded by the provider's mutex. A delivery collects its listeners under that
 * mutex and calls them after releasing it.
 */
#include "zelmor/platform/Location.h"

#include <algorithm>

namespace zlm::platform {

// A class nested in an exported one is exported with it unless it says otherwise; this one is
// the library's own.
class ZELMOR_NO_EXPORT HostLocationProvider::Manager final : public LocationManager {
 public:
  // The list holds plain pointers, so a manager enters here and leaves in its destructor. In
  // return it shares ownership of the provider, whose mutex and list therefore outlive it.
  explicit Manager(std::shared_ptr<HostLocationProvider> provider)
      : provider_(std::move(provider)) {
    std::lock_guard lock(provider_->mutex_);
    provider_->managers_.push_back(this);
  }
  ~Manager() override {
    std::lock_guard lock(provider_->mutex_);
    auto& all = provider_->managers_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }

  void setDelegate(std::weak_ptr<LocationDelegate> delegate) override {
    std::lock_guard lock(provider_->mutex_);
    delegate_ = std::move(delegate);
  }
  // Nothing to set: deliverLocations() hands on the fixes as the host gives them.
  void setDistanceFilterNone() override {}
  void setDesiredAccuracyBest() override {}
  void setHeadingFilter(double degrees) override {
    std::lock_guard lock(provider_->mutex_);
    headingFilter_ = degrees;
  }
  void startUpdatingLocation() override { set(&Manager::locations_, true); }
  void stopUpdatingLocation() override { set(&Manager::locations_, false); }
  void startUpdatingHeading() override { set(&Manager::headings_, true); }
  void stopUpdatingHeading() override { set(&Manager::headings_, false); }

  // Read with the provider's mutex held.
  std::weak_ptr<LocationDelegate> delegate_;
  bool locations_ = false;
  bool headings_ = false;
  double headingFilter_ = 0;

 private:
  // A flag, not a count: one stop undoes several starts.
  void set(bool Manager::*flag, bool on) {
    std::lock_guard lock(provider_->mutex_);
    this->*flag = on;
  }
  const std::shared_ptr<HostLocationProvider> provider_;
};

bool HostLocationProvider::locationServicesEnabled() {
  std::lock_guard lock(mutex_);
  return enabled_;
}

int HostLocationProvider::authorizationStatus() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool HostLocationProvider::headingAvailable() {
  std::lock_guard lock(mutex_);
  return heading_;
}

// shared_from_this() requires the provider to be owned by a shared_ptr already.
std::unique_ptr<LocationManager> HostLocationProvider::makeManager() {
  return std::make_unique<Manager>(shared_from_this());
}

void HostLocationProvider::setServicesEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

void HostLocationProvider::setAuthorizationStatus(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void HostLocationProvider::setHeadingAvailable(bool available) {
  std::lock_guard lock(mutex_);
  heading_ = available;
}

// Returns strong references, so a delegate stays alive until its call is over; expired ones are
// skipped. A delegate set on two listening managers appears twice.
std::vector<std::shared_ptr<LocationDelegate>> HostLocationProvider::listeners(bool heading) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<LocationDelegate>> out;
  for (Manager* m : managers_) {
    if (!(heading ? m->headings_ : m->locations_)) continue;
    if (auto d = m->delegate_.lock()) out.push_back(std::move(d));
  }
  return out;
}

// The mutex is free by now, so a delegate may call back into the provider or stop its manager.
void HostLocationProvider::deliverLocations(const std::vector<LocationFix>& fixes) {
  for (auto& d : listeners(false)) d->didUpdateLocations(fixes);
}

void HostLocationProvider::deliverHeading(const HeadingReading& heading) {
  for (auto& d : listeners(true)) d->didUpdateHeading(heading);
}

// Errors go to location listeners; managers updating headings alone hear nothing.
void HostLocationProvider::deliverError(int64_t code) {
  for (auto& d : listeners(false)) d->didFailWithError(code);
}

// Counts managers updating locations, not those updating headings alone.
int HostLocationProvider::updatingManagers() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(managers_.begin(), managers_.end(), [](Manager* m) { return m->locations_; }));
}

}  // namespace zlm::platform
