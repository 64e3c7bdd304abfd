// Owning handles for the Avahi client objects the library uses. Code outside this header holds
// Avahi objects only through these aliases and never calls a free function itself.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <memory>

namespace zlm::platform {

// Calls the Avahi release function `Free` on a handle.
template <auto Free>
struct AvahiDeleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// Freeing a poll whose thread runs stops that thread first.
using AvahiThreadedPollPtr =
    std::unique_ptr<AvahiThreadedPoll, AvahiDeleter<avahi_threaded_poll_free>>;
// Freeing a client also frees every browser and resolver made with it: release those first.
using AvahiClientPtr = std::unique_ptr<AvahiClient, AvahiDeleter<avahi_client_free>>;
using AvahiServiceBrowserPtr =
    std::unique_ptr<AvahiServiceBrowser, AvahiDeleter<avahi_service_browser_free>>;
using AvahiServiceResolverPtr =
    std::unique_ptr<AvahiServiceResolver, AvahiDeleter<avahi_service_resolver_free>>;

}  // namespace zlm::platform
