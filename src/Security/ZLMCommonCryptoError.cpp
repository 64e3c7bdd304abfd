/*
 * Turns failed OpenSSL cipher calls into a fixed set of status codes, and those codes into errors
 * with localized text. One path empties the thread's error queue and takes the first code it can
 * map. The other looks a status up in a constant table and builds the error from its texts. The
 * two share only the status values, so the result of the first can be passed to the second.
 */
#include "Security/ZLMCommonCryptoError.h"

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/proverr.h>

#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

struct StatusText {
  int32_t status;
  const char* description;
  const char* failureReason;  // nullptr: the status has none
};

// These texts are also the keys looked up in the host's localized strings, so rewording one
// changes its key.
constexpr StatusText kStatusTexts[] = {
    {kCCSuccess, "Success", nullptr},
    {kCCParamError, "Parameter Error",
     "Illegal parameter supplied to encryption/decryption algorithm"},
    {kCCBufferTooSmall, "Buffer Too Small", "Insufficient buffer provided for specified operation"},
    {kCCMemoryFailure, "Memory Failure", "Failed to allocate memory"},
    {kCCAlignmentError, "Alignment Error",
     "Input size to encryption algorithm was not aligned correctly"},
    {kCCDecodeError, "Decode Error", "Input data did not decode or decrypt correctly"},
    {kCCUnimplemented, "Unimplemented Function",
     "Function not implemented for the current algorithm"},
};

// The status for one packed OpenSSL error code, or kCCSuccess when the code says nothing that
// maps onto a cryptor status.
int32_t statusForCode(unsigned long code) {
  const int lib = ERR_GET_LIB(code);
  const int reason = ERR_GET_REASON(code);
  // This reason is common to all OpenSSL libraries, so it is tested before the code is sorted by
  // library.
  if (reason == ERR_R_MALLOC_FAILURE) return kCCMemoryFailure;
  // Reason numbers are unique only within one library, so provider and EVP codes need separate
  // switches.
  if (lib == ERR_LIB_PROV) {
    switch (reason) {
      case PROV_R_BAD_DECRYPT:
        return kCCDecodeError;
      case PROV_R_WRONG_FINAL_BLOCK_LENGTH:
        return kCCAlignmentError;
      case PROV_R_OUTPUT_BUFFER_TOO_SMALL:
        return kCCBufferTooSmall;
      case PROV_R_INVALID_KEY_LENGTH:
      case PROV_R_INVALID_IV_LENGTH:
      case PROV_R_KEY_SETUP_FAILED:
      case PROV_R_NO_KEY_SET:
        return kCCParamError;
      default:
        return kCCSuccess;
    }
  }
  if (lib == ERR_LIB_EVP) {
    switch (reason) {
      case EVP_R_BAD_DECRYPT:
        return kCCDecodeError;
      case EVP_R_WRONG_FINAL_BLOCK_LENGTH:
      case EVP_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH:
        return kCCAlignmentError;
      case EVP_R_BUFFER_TOO_SMALL:
        return kCCBufferTooSmall;
      case EVP_R_INVALID_KEY_LENGTH:
      case EVP_R_INVALID_IV_LENGTH:
      case EVP_R_KEY_SETUP_FAILED:
      case EVP_R_NO_KEY_SET:
        return kCCParamError;
      default:
        return kCCSuccess;
    }
  }
  return kCCSuccess;
}

}  // namespace

Error ZLMCommonCryptoError::errorWithCCCryptorStatus(int32_t status) {
  const auto strings = platform::Environment::shared().localizedStrings();
  const char* description = "internal_client_error";
  const char* reason = nullptr;
  for (const StatusText& text : kStatusTexts) {
    if (text.status == status) {
      description = text.description;
      reason = text.failureReason;
      break;
    }
  }
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["NSLocalizedDescription"] = strings->localizedString(description, "");
  if (reason) info["NSLocalizedFailureReason"] = strings->localizedString(reason, "");
  // An unknown status still becomes the error's code unchanged; only its text falls back.
  return Error(kDomain, status, std::move(info));
}

int32_t ZLMCommonCryptoError::statusForOpenSSLFailure(CryptorStep step) {
  // Drained even for a fetch failure, whose codes are not read; left behind, they could pass for
  // the cause of a later failure on this thread.
  const std::vector<unsigned long> codes = openssl::drainErrorQueue();
  if (step == CryptorStep::kFetch) return kCCUnimplemented;
  // The oldest recognised code is the root cause; later ones are the layers reporting it.
  for (const unsigned long code : codes) {
    // If the queue holds an unmapped EVP code and then PROV_R_BAD_DECRYPT, the first gives
    // kCCSuccess and is passed over, and the second gives kCCDecodeError.
    if (const int32_t status = statusForCode(code); status != kCCSuccess) return status;
  }
  // Without a recognisable cause the cipher refused what it was given.
  return kCCParamError;
}

}  // namespace zlm
