#include "Platform/NetworkChangeWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zlm::platform {

NetworkChangeWatch::NetworkChangeWatch() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NetworkChangeWatch::~NetworkChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool NetworkChangeWatch::changedSinceLastCall() {
  if (fd_ < 0) return true;
  bool changed = !asked_;
  asked_ = true;
  // Only that something arrived matters: each datagram is taken whole (a short buffer truncates
  // and discards the rest of it) and never parsed, so nothing a sender writes can mislead us
  // beyond one needless read.
  char discard[64];
  for (;;) {
    const ssize_t n = ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || errno == ENOBUFS) {
      // ENOBUFS: the queue overflowed and announcements were lost; what is queued still drains.
      changed = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return changed;
    } else if (errno != EINTR) {
      return true;  // a socket in a state we cannot trust: the caller reads again
    }
  }
}

}  // namespace zlm::platform
