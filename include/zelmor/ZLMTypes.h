// The value sets the host passes to and receives from the library.
#pragma once

#include <cstdint>

namespace zlm {

// The host's multi-factor mode.
enum ZLMMfaType : uint64_t {
  ZLMMfaTypeAutomatic = 0,
  ZLMMfaTypeEnforcePush = 1,  // pairing is refused without a push token
  ZLMMfaTypeDisablePush = 2,  // registration id "no_push", pushless pairing
};

// The host's data-center choice. Other values change nothing.
enum ZLMDataCenterType : uint64_t {
  ZLMDataCenterTypeDefault = 0,  // "US"
  ZLMDataCenterTypeNA = 1,       // "US"
  ZLMDataCenterTypeAU = 2,       // "AUS"
  ZLMDataCenterTypeEU = 3,       // "EU"
};

// Trust levels of a user selection and of pairing questions; -1 means not set.
enum ZLMTrustLevel : int64_t {
  ZLMTrustLevelNotSet = -1,
  ZLMTrustLevelPrimary = 0,  // "IS_PRIMARY"
  ZLMTrustLevelTrusted = 1,  // "IS_TRUSTED"
  ZLMTrustLevelIgnore = 2,   // "IGNORE"
};

// Actions of a user selection; -1 means not set.
enum ZLMAction : int64_t {
  ZLMActionNotSet = -1,
  ZLMActionApprove = 0,  // "approve"
  ZLMActionDeny = 1,     // "deny"
  ZLMActionBlock = 2,    // "block"
};

// What Zelmor::handleRemoteNotification tells the host to show.
enum ZLMRemoteNotificationResult : int64_t {
  ZLMRemoteNotificationResultNone = 0,                     // nothing (also with every error)
  ZLMRemoteNotificationResultAuthenticationRequest = 1,    // ask the user to approve or deny
  ZLMRemoteNotificationResultAuthenticationCancelled = 2,  // the request was withdrawn
};

// Results of Zelmor::getNextRestrictiveOneTimePasscode.
enum ZLMRestrictivePasscodeResult : int64_t {
  ZLMRestrictivePasscodeGranted = 0,
  ZLMRestrictivePasscodeNotApproved = 1,       // general code -10021
  ZLMRestrictivePasscodeOffline = 2,           // general code -10005
  ZLMRestrictivePasscodeValidationFailed = 3,  // the validation's error, or -10000 (no passcode)
};

// Log levels; VERBOSE and DEBUG records are discarded.
enum ZLMLogLevel : int32_t {
  ZLMLogLevelVerbose = 0,
  ZLMLogLevelDebug = 1,
  ZLMLogLevelInfo = 2,
  ZLMLogLevelWarning = 3,
  ZLMLogLevelError = 4,
};

}  // namespace zlm
