// A name lookup that never answers, as a resolver whose DNS server drops every query makes it:
// while a HeldLookups object lives, getaddrinfo() of its name (from any thread, libcurl's resolver
// threads included) blocks, and ends with EAI_AGAIN only when the object goes. Every other name
// resolves as before.
//
// The seam is this program's own getaddrinfo(), which the dynamic linker prefers to the C
// library's for every caller; it is part of a test program only when the program uses this
// class, and it hands every other name to the next getaddrinfo() in line (the C library's, or a
// sanitizer's). One object at a time.
#pragma once

#include <chrono>
#include <string>

namespace zlm::test {

class HeldLookups {
 public:
  explicit HeldLookups(std::string name);
  // Lets every held lookup end (EAI_AGAIN) and waits until they have.
  ~HeldLookups();
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;

  // How many lookups of the name are held now.
  int held() const;
  // Waits until at least `count` are held; false when `timeout` passed first.
  bool waitUntilHeld(int count, std::chrono::milliseconds timeout) const;
};

}  // namespace zlm::test
