// The interface address list of getifaddrs(3), owned.
#pragma once

#include <ifaddrs.h>

#include <memory>

namespace zlm::platform {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// The system's list; null when it cannot be read.
inline IfAddrsPtr readIfAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nullptr;
  return IfAddrsPtr(list);
}

}  // namespace zlm::platform
