/*
 * Turns a numeric error code into a two-level error: an outer one with texts for the app's user or
 * developer, and an inner one that tells where and during which request it arose. The texts and
 * request numbers come from constant tables, so the lookups share no mutable state. Building runs
 * inside out: the inner error is made first, the outer details are looked up, and on old platform
 * generations the inner error's description is copied into them. Only then is the inner error
 * handed to the outer one, which is logged and returned.
 */
#include "Other/ZLMErrorBuilder.h"

#include <array>
#include <charconv>
#include <memory>
#include <string_view>

#include "Other/ZLMLogger.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

constexpr const char* ZLMErrorDomain = "ZLMErrorDomain";
// Codes under this domain are location indicators, not general codes, so the same number means
// different things in the two domains.
constexpr const char* ZLMInternalErrorDomain = "ZLMInternalErrorDomain";

// Whether a platform generation's version text starts with a whole number below 9; a text that
// starts with no number names no old generation.
bool isBeforeGeneration9(std::string_view generation) {
  unsigned major = 0;
  // Parsing starts at the first character and stops at the first non-digit: "8.4.1" gives 8 and is
  // old, while "10.2" gives 10, not 1, and is not. Empty text, a leading blank or a number too
  // large for unsigned sets an error code, so the answer is false.
  const auto [end, ec] =
      std::from_chars(generation.data(), generation.data() + generation.size(), major);
  return ec == std::errc() && major < 9;
}

constexpr int64_t kFirstCode = -10022;
// Codes -10022 to -10000, both included. A surplus row in the table fails to compile, but a
// missing one compiles and leaves null pointers in the last entry, so this count and the rows must
// change together.
constexpr int64_t kTextCount = 23;

// The rows fill these fields by position, so their order here must match the order of the texts in
// the table. The pointers refer to string literals and stay valid for the whole run.
struct ErrorTexts {
  const char* description;
  const char* failureReason;
  const char* recoverySuggestion;
};

constexpr const char* kContactSupport = "Please contact Zelmor Support.";
constexpr const char* kUnknownError = "An unknown error has occurred.";
constexpr const char* kCheckConnection = "Check that you have a working internet connection.";
constexpr const char* kServerResponse = "There was a problem with the server response.";
// Serves both the codes inside the range that have no texts and every code outside it, so a caller
// cannot tell the two apart by the texts.
constexpr ErrorTexts kNoTexts{"", "", ""};

// Indexed by general code - kFirstCode, so -10022 comes first.
constexpr std::array<ErrorTexts, kTextCount> kTexts{{
    // -10022
    {"App ID is missing.", "The SDK cannot function without an App ID.",
     "Make sure the initWithAppID method is called first, with an App ID."},
    // -10021
    {"Device is rooted or jailbroken",
     "The device used for pairing or authentication has been detected as rooted or jailbroken.",
     "Make sure that the authentication device is not rooted or jailbroken."},
    // -10020
    {"Authentication token was already used.",
     "The authentication token may only be used once, and has already been used, or is "
     "currently in progress.",
     "The user must log in again to refresh the token."},
    // -10019
    {"No paired user for the authentication device.",
     "The device used for authentication is not paired with the user.",
     "Make sure that the user's authentication device is paired."},
    // -10018
    {"The user is suspended.", "The user is suspended.",
     "Please contact your system administrator."},
    // -10017
    {"There was a problem with the account ID sent in the authentication request.",
     "No user devices exist for the account ID of the authentication token.",
     "Make sure that you use the correct authentication device for the account."},
    // -10016: both first texts end with a blank.
    {"There was a problem with the application ID sent in the authentication request. ",
     "The application ID of the authentication request does not match the application ID of "
     "the authentication token. ",
     "Make sure that the mobile scanning app is the same app as for web login."},
    // -10015
    {"Authentication token does not exist.",
     "An expired or incorrect authentication token was sent to the server.",
     "Check that either the QR code is refreshed automatically on the web page, or the user "
     "should log in again to get a new QR code."},
    // -10014
    {"There was a problem finding the device token.", "One or more mandatory items were not found.",
     "Zelmor SDK must contain the device token in order to support remote notification MFA."},
    // -10013
    {"There was a problem with your ZLMUserSelectionObject.",
     "One or more mandatory items were not selected.",
     "ZLMUserSelectionObject must contain at least a trustLevel or an action."},
    // -10012
    {"There was a problem with the server payload.", "The server payload can't be decoded.",
     "Make sure that you pass the exact payload value you receive from hosting server response "
     "to the setServerPayload method."},
    // -10011
    {kServerResponse, kServerResponse, kContactSupport},
    // -10010
    {kServerResponse, kServerResponse, kContactSupport},
    // -10009
    {"There was a problem connecting to the server.",
     "There was a problem connecting to the server.", kCheckConnection},
    // -10008
    kNoTexts,
    // -10007
    kNoTexts,
    // -10006
    {"There was a problem verifying the response from the server.", kUnknownError, kContactSupport},
    // -10005
    {"There was a problem with your internet connection.",
     "There was a problem with your internet connection.", kCheckConnection},
    // -10004
    {"Remote notification timeout.",
     "The remote notification didn't reach the device. This could be due to a certificate "
     "problem or a connectivity issue.",
     "Make sure the certificates in Zelmor WebPortal are valid for both enviroments. Also, make "
     "sure that you have a working internet connection."},
    // -10003
    kNoTexts,
    // -10002
    {"The current App Id is disabled in the web portal.",
     "The current App Id is disabled in the web portal.",
     "You can enable the app in the Zelmor Web Portal."},
    // -10001
    {"There was a problem with the pairing process.", kUnknownError, kContactSupport},
    // -10000
    {"An internal error occurred.", kUnknownError, kContactSupport},
}};

struct RequestType {
  std::string_view name;
  int64_t number;
};

// Searched from front to back by exact, case-sensitive name, so the order of rows carries no
// meaning; the number is written out in each row and does not depend on its position.
constexpr RequestType kRequestTypes[] = {
    {"verify_activation_code", 4001},
    {"provision", 4002},
    {"test_otp", 4003},
    {"finalize_onboarding", 4004},
    {"ignore_device", 4005},
    {"validate_user_input", 4006},
    {"update_registration_id", 4007},
    {"app_failed", 4008},
    {"get_session_info", 4009},
    {"get_device_info", 4010},
    {"send_logs", 4011},
    {"validate_authentication_token", 4012},
    {"validate_device_posture", 4013},
};

// Lies just below the table's first number, so it cannot be mistaken for a listed request.
constexpr int64_t kUnknownRequestType = 4000;

}  // namespace

nlohmann::ordered_json ZLMErrorBuilder::dictForErrorCodeFetcher(int64_t generalCode) {
  // The range is tested before subtracting, so no code can overflow the index.
  const bool known = generalCode >= kFirstCode && generalCode < kFirstCode + kTextCount;
  // For example, -10009 gives index 13 and -10000 gives 22, the last row; -9999 is already
  // outside. Both branches name constants of static lifetime, so the reference binds without a
  // copy and cannot dangle.
  const ErrorTexts& texts =
      known ? kTexts[static_cast<size_t>(generalCode - kFirstCode)] : kNoTexts;
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  // The ordered object keeps insertion order, so these three assignments also fix the order in
  // which the keys are serialised.
  info["NSLocalizedDescription"] = texts.description;
  info["NSLocalizedFailureReason"] = texts.failureReason;
  info["NSLocalizedRecoverySuggestion"] = texts.recoverySuggestion;
  return info;
}

int64_t ZLMErrorBuilder::getRequestTypeNumberForName(const std::optional<std::string>& name) {
  // The builder below asks only when it has a name, so this case serves direct callers.
  if (!name) return kUnknownRequestType;
  for (const auto& type : kRequestTypes) {
    if (type.name == *name) return type.number;
  }
  return kUnknownRequestType;
}

Error ZLMErrorBuilder::buildErrorWithGeneralCode(int64_t generalCode,
                                                 std::optional<std::string> requestTypeName,
                                                 std::optional<int64_t> responseErrorCode,
                                                 int64_t locationIndicator) {
  nlohmann::ordered_json internalInfo = nlohmann::ordered_json::object();
  internalInfo["NSLocalizedDescription"] = "";
  if (responseErrorCode) internalInfo["responseCode"] = *responseErrorCode;
  // A missing name leaves the key out, whereas an unlisted name still writes it, as 4000;
  // "provision" writes 4002.
  if (requestTypeName) internalInfo["requestType"] = getRequestTypeNumberForName(requestTypeName);
  // Held as a shared pointer to const: the details are final once this is built, so everything
  // must be added to them before this point.
  auto internal = std::make_shared<const Error>(ZLMInternalErrorDomain, locationIndicator,
                                                std::move(internalInfo));

  nlohmann::ordered_json info = dictForErrorCodeFetcher(generalCode);
  // Platform generations before 9 show no underlying error, so it also travels as text there.
  if (isBeforeGeneration9(platform::Environment::shared().device()->platformGeneration())) {
    // Must run before the outer error is built, since that moves both the details and the inner
    // error away and leaves the pointer null.
    info["NSUnderlyingErrorString"] = internal->description();
  }
  Error error(ZLMErrorDomain, generalCode, std::move(info), std::move(internal));

  // Logged here, before the return, so an error that the caller then drops has still been passed
  // to the logger.
  ZLM_LOG(ZLMLogLevelError, "ZLMErrorBuilder", "", "Error=" + error.description());
  return error;
}

}  // namespace zlm
