// Whether the kernel has announced a change of the network since the last question: links
// appearing, going up or down or being renamed, addresses and routes added or removed.
#pragma once

namespace zlm::platform {

// A route netlink socket subscribed to the link, address and route groups of IPv4 and IPv6, read
// without blocking. The kernel queues each announcement before the change it announces returns
// to whoever made it, so a state read after a question that answered false is as fresh as a read
// of the kernel's own tables. The socket belongs to the network namespace of the thread that
// makes the watch. Not thread-safe: its owner serialises the calls.
class NetworkChangeWatch {
 public:
  NetworkChangeWatch();
  ~NetworkChangeWatch();
  NetworkChangeWatch(const NetworkChangeWatch&) = delete;
  NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

  // True on the first call, when anything was announced since the last call, when announcements
  // were lost (the socket's queue overflowed) and on every call when there is no socket (netlink
  // refused): then what the caller read before may be stale and must be read again. Takes the
  // waiting announcements off the socket, so a change is told once.
  bool changedSinceLastCall();

 private:
  int fd_ = -1;
  bool asked_ = false;
};

}  // namespace zlm::platform
