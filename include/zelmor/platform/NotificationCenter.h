// The in-process notification centre: observe by name, post with a JSON object.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

class ZELMOR_EXPORT NotificationCenter {
 public:
  using Token = uint64_t;
  using Observer = std::function<void(const nlohmann::ordered_json& userInfo)>;

  // Observers are called synchronously on the posting thread, in the order they were added.
  Token addObserver(std::string name, Observer observer);
  // After this returns the observer is not called again by posts that start later.
  void removeObserver(Token token);
  void post(const std::string& name,
            const nlohmann::ordered_json& userInfo = nlohmann::ordered_json::object());

 private:
  struct Entry {
    Token token;
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  Token next_ = 1;              // guarded by mutex_
};

}  // namespace zlm::platform
