// Bytes of a secret (a key, a seed, the psid, a password): every buffer they ever occupied is
// wiped when it is released, a growth's old buffer included. There is deliberately no stream or
// format operator, so a secret cannot end up in a log record or an error text by accident, and
// comparison takes the same time wherever the first difference lies.
//
// A value type: copies are independent and each is wiped when it goes. Not synchronised: one
// object is used by one thread at a time, like a std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm {

namespace detail {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
ZELMOR_EXPORT void wipeBytes(void* data, size_t size) noexcept;

// Wipes every block before handing it back.
template <class T>
struct ZELMOR_EXPORT WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    wipeBytes(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace detail

class ZELMOR_EXPORT SecretBytes {
 public:
  using Storage = std::vector<uint8_t, detail::WipingAllocator<uint8_t>>;

  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(size_t size) : bytes_(size, 0) {}
  SecretBytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  template <class It>
  SecretBytes(It first, It last) : bytes_(first, last) {}
  // The bytes of a text or of plain data. The source stays the caller's to wipe.
  SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(const std::string& text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(const char* text) : SecretBytes(std::string_view(text)) {}
  SecretBytes(const std::vector<uint8_t>& data) : bytes_(data.begin(), data.end()) {}

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  Storage::iterator begin() { return bytes_.begin(); }
  Storage::iterator end() { return bytes_.end(); }
  Storage::const_iterator begin() const { return bytes_.begin(); }
  Storage::const_iterator end() const { return bytes_.end(); }

  // New bytes are zero; bytes cut off stay in the buffer until it is wiped on release.
  void resize(size_t size) { bytes_.resize(size, 0); }
  void reserve(size_t size) { bytes_.reserve(size); }
  void clear() { bytes_.clear(); }
  void push_back(uint8_t byte) { bytes_.push_back(byte); }
  void append(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }

  // The bytes as text, valid while this object lives unchanged; no copy is made.
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Equal sizes are compared in constant time; the size itself is not secret.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.equals(b.data(), b.size());
  }

 private:
  bool equals(const uint8_t* data, size_t size) const noexcept;

  Storage bytes_;
};

}  // namespace zlm
