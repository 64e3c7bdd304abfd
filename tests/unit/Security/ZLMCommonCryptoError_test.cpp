/*
 * Pins two translations: from cryptor status numbers to error objects, and from failures in
 * OpenSSL's error queue to those status numbers. The first two tests build errors from statuses
 * and read back domain, code and texts, once with the built-in English and once with strings
 * supplied by the host. The third raises errors into OpenSSL's queue, names the step that failed
 * and checks the status that comes out. That queue outlives a table row, so a row starts by
 * clearing it and ends by checking that the translation emptied it.
 */
#include "Security/ZLMCommonCryptoError.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/proverr.h>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

// The last two rows lie just outside the known statuses, one below -4305 and one above 0. Both get
// the generic description and no failure reason, yet the error still carries the original number
// as its code.
TEST(ZLMCommonCryptoErrorTest, StatusTexts) {
  struct Case {
    int32_t status;
    const char* description;
    const char* reason;  // nullptr: no failure reason
  };
  const Case cases[] = {
      {0, "Success", nullptr},
      {-4300, "Parameter Error", "Illegal parameter supplied to encryption/decryption algorithm"},
      {-4301, "Buffer Too Small", "Insufficient buffer provided for specified operation"},
      {-4302, "Memory Failure", "Failed to allocate memory"},
      {-4303, "Alignment Error", "Input size to encryption algorithm was not aligned correctly"},
      {-4304, "Decode Error", "Input data did not decode or decrypt correctly"},
      {-4305, "Unimplemented Function", "Function not implemented for the current algorithm"},
      {-4306, "internal_client_error", nullptr},
      {1, "internal_client_error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Error error = ZLMCommonCryptoError::errorWithCCCryptorStatus(c.status);
    EXPECT_EQ(error.domain, "CommonCryptoErrorDomain");
    EXPECT_EQ(error.code, c.status);
    EXPECT_EQ(error.userInfo.value("NSLocalizedDescription", "<none>"), c.description);
    EXPECT_EQ(error.userInfo.value("NSLocalizedFailureReason", "<none>"),
              c.reason ? c.reason : "<none>");
    EXPECT_FALSE(error.underlying);
  }
}

TEST(ZLMCommonCryptoErrorTest, TextsAreLookedUpInTheHostsStrings) {
  test::TestEnvironment env;
  env.env().setLocalizedStrings(std::make_shared<const platform::LocalizedStrings>(
      std::map<std::string, std::string>{{"Decode Error", "Dekodierfehler"},
                                         {"Input data did not decode or decrypt correctly",
                                          "Entschl\xC3\xBCsselung fehlgeschlagen"}}));
  // The English text itself is the lookup key. Both texts of -4304 are in the map, while
  // "Parameter Error" is not and so comes back in English.
  const Error error = ZLMCommonCryptoError::errorWithCCCryptorStatus(-4304);
  EXPECT_EQ(error.localizedDescription(), "Dekodierfehler");
  EXPECT_EQ(error.userInfo["NSLocalizedFailureReason"], "Entschl\xC3\xBCsselung fehlgeschlagen");
  EXPECT_EQ(ZLMCommonCryptoError::errorWithCCCryptorStatus(-4300).localizedDescription(),
            "Parameter Error");
}

// The one translation of OpenSSL failures into cryptor statuses.
TEST(ZLMCommonCryptoErrorTest, OpenSSLFailuresTranslateToStatuses) {
  using Step = ZLMCommonCryptoError::CryptorStep;
  struct Case {
    const char* name;
    Step step;
    std::vector<std::pair<int, int>> queue;  // (library, reason), oldest first
    int32_t status;
  };
  // The step matters when the queue says nothing: an empty queue means unimplemented after a fetch
  // but a parameter error after an update. In the last row the unknown RSA entry is passed over
  // and the later EVP entry does not displace the bad decrypt.
  const Case cases[] = {
      {"bad padding", Step::kFinal, {{ERR_LIB_PROV, PROV_R_BAD_DECRYPT}}, kCCDecodeError},
      {"bad padding, EVP", Step::kFinal, {{ERR_LIB_EVP, EVP_R_BAD_DECRYPT}}, kCCDecodeError},
      {"unaligned",
       Step::kFinal,
       {{ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH}},
       kCCAlignmentError},
      {"unaligned, EVP",
       Step::kUpdate,
       {{ERR_LIB_EVP, EVP_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH}},
       kCCAlignmentError},
      {"buffer",
       Step::kUpdate,
       {{ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL}},
       kCCBufferTooSmall},
      {"memory", Step::kCreate, {{ERR_LIB_EVP, ERR_R_MALLOC_FAILURE}}, kCCMemoryFailure},
      {"key length", Step::kCreate, {{ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH}}, kCCParamError},
      {"iv length", Step::kCreate, {{ERR_LIB_EVP, EVP_R_INVALID_IV_LENGTH}}, kCCParamError},
      {"fetch", Step::kFetch, {{ERR_LIB_EVP, ERR_R_UNSUPPORTED}}, kCCUnimplemented},
      {"fetch, empty queue", Step::kFetch, {}, kCCUnimplemented},
      {"unknown cause", Step::kFinal, {{ERR_LIB_RSA, 1}}, kCCParamError},
      {"empty queue", Step::kUpdate, {}, kCCParamError},
      {"root cause first",
       Step::kFinal,
       {{ERR_LIB_RSA, 1}, {ERR_LIB_PROV, PROV_R_BAD_DECRYPT}, {ERR_LIB_EVP, EVP_R_NO_KEY_SET}},
       kCCDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries left by earlier code on this thread would otherwise be taken for this row's cause.
    ERR_clear_error();
    for (const auto& [library, reason] : c.queue) ERR_raise(library, reason);
    EXPECT_EQ(ZLMCommonCryptoError::statusForOpenSSLFailure(c.step), c.status);
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue must be drained";
  }
}

}  // namespace
}  // namespace zlm
