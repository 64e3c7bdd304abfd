/*
 * Delivers a posted notification, on the posting thread, to the observers registered under exactly
 * its name, in order of registration. The post copies shared pointers to them under the lock and
 * calls them after releasing it. An observer removed in between can therefore still get that one
 * call.
 */
#include "zelmor/platform/NotificationCenter.h"

#include <algorithm>

namespace zlm::platform {

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  const Token token = next_++;
  entries_.push_back({token, std::move(name), std::make_shared<Observer>(std::move(observer))});
  return token;
}

// A token that matches no entry changes nothing.
void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [token](const Entry& e) { return e.token == token; }),
                 entries_.end());
}

void NotificationCenter::post(const std::string& name, const nlohmann::ordered_json& userInfo) {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.name == name) observers.push_back(e.observer);
    }
  }
  // Called without the lock, so an observer may add or remove observers.
  for (const auto& o : observers) (*o)(userInfo);
}

}  // namespace zlm::platform
