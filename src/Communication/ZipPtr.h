// Owning handles for the libzip objects the library uses. Code outside this header holds libzip
// objects only through these aliases and never calls a release function itself.
#pragma once

#include <zip.h>

#include <memory>

namespace zlm {

struct ZipSourceRelease {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
struct ZipArchiveDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};

// One reference to a source; a source that an archive uses keeps its own reference there.
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceRelease>;
// An open archive; letting it go discards every change that zip_close has not written.
using ZipArchivePtr = std::unique_ptr<zip_t, ZipArchiveDiscard>;

}  // namespace zlm
