#include "Communication/ZLMZipArchive.h"

#include <cstdio>

#include "Communication/ZipPtr.h"

namespace zlm {

std::optional<std::vector<uint8_t>> ZLMZipArchive::archiveWithEntry(
    const std::string& entryName, const std::vector<uint8_t>& data) {
  // The archive is written into `target`, an in-memory source that starts empty.
  zip_error_t error;
  zip_error_init(&error);
  ZipSourcePtr target(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!target) return std::nullopt;
  zip_error_init(&error);
  ZipArchivePtr archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) return std::nullopt;
  // The open archive took over our reference; take another so the bytes outlive zip_close.
  zip_source_keep(target.get());

  // The entry reads `data` in place (libzip neither copies nor frees it) until zip_close.
  ZipSourcePtr entry(
      zip_source_buffer(archive.get(), data.empty() ? nullptr : data.data(), data.size(), 0));
  if (!entry) return std::nullopt;
  const zip_int64_t index = zip_file_add(archive.get(), entryName.c_str(), entry.get(), 0);
  if (index < 0) return std::nullopt;
  (void)entry.release();  // the archive owns it now
  if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               0) != 0) {
    return std::nullopt;
  }
  if (zip_close(archive.get()) != 0) return std::nullopt;  // still open: discarded by the handle
  (void)archive.release();                                 // zip_close freed it

  if (zip_source_open(target.get()) != 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes;
  if (zip_source_seek(target.get(), 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(target.get());
    std::vector<uint8_t> all(size > 0 ? static_cast<size_t>(size) : 0);
    if (size >= 0 && zip_source_seek(target.get(), 0, SEEK_SET) == 0 &&
        zip_source_read(target.get(), all.data(), all.size()) == size) {
      bytes = std::move(all);
    }
  }
  zip_source_close(target.get());
  return bytes;
}

}  // namespace zlm
