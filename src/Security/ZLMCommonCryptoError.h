// Cryptor status codes and the errors made from them.
#pragma once

#include <cstdint>

#include "zelmor/ZLMError.h"

namespace zlm {

// The cryptor status codes, with the platform's values.
enum CCCryptorStatus : int32_t {
  kCCSuccess = 0,
  kCCParamError = -4300,      // bad parameter or key
  kCCBufferTooSmall = -4301,  // output buffer too small
  kCCMemoryFailure = -4302,   // allocation failed
  kCCAlignmentError = -4303,  // input not a whole number of blocks
  kCCDecodeError = -4304,     // padding check of the decrypted data failed
  kCCUnimplemented = -4305,   // algorithm not available
};

class ZLMCommonCryptoError {
 public:
  // Where an OpenSSL cipher call failed.
  enum class CryptorStep {
    kFetch,   // the algorithm could not be fetched
    kCreate,  // context allocation, key or initialization-vector set-up
    kUpdate,
    kFinal,
  };

  static constexpr const char* kDomain = "CommonCryptoErrorDomain";

  // An error in "CommonCryptoErrorDomain" whose code is `status`. "NSLocalizedDescription" holds
  // the status's text and, for the statuses that have one, "NSLocalizedFailureReason" its reason,
  // both looked up in the host's localised strings; unknown statuses give
  // "internal_client_error". Any thread.
  static Error errorWithCCCryptorStatus(int32_t status);

  // The status for an OpenSSL failure at `step`. Empties this thread's OpenSSL error queue and
  // reads the cause from what it held. Never gives kCCSuccess.
  static int32_t statusForOpenSSLFailure(CryptorStep step);
};

}  // namespace zlm
