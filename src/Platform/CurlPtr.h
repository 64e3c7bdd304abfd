// Owning handles for the libcurl objects the library uses. Code outside this header holds curl
// objects only through these aliases and never calls a cleanup function itself.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace zlm::platform {

// Calls the libcurl release function `Free` on a handle.
template <auto Free>
struct CurlDeleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

using CurlPtr = std::unique_ptr<CURL, CurlDeleter<curl_easy_cleanup>>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlDeleter<curl_multi_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;

// Appends `line` to `list` (which may be empty). False, leaving `list` as it was, when libcurl
// cannot allocate the new entry.
inline bool appendToSlist(CurlSlistPtr& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  // curl_slist_append returns the same head for a non-empty list, a new one for an empty list.
  (void)list.release();
  list.reset(head);
  return true;
}

}  // namespace zlm::platform
