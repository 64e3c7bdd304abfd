// Owning handles for the libzip objects the library uses. Code outside this header holds libzip
// objects only through these aliases and never calls a release function itself.
#pragma once

#include <zip.h>

#include <memory>

namespace zlm {

// Calls the libzip release function `Free` on a handle.
template <auto Free>
struct ZipDeleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// One reference to a source; a source that an archive uses keeps its own reference there.
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipDeleter<zip_source_free>>;
// An open archive; letting go discards every change not yet written by zip_close.
using ZipArchivePtr = std::unique_ptr<zip_t, ZipDeleter<zip_discard>>;

}  // namespace zlm
