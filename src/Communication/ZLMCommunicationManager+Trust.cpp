// The regional base URL of every exchange and the TLS trust decision of every connection. Both
// prefer the data center stored when pairing finished, then the one of the pairing or choice in
// progress.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "Categories/ZLMUtf8.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

constexpr const char* kClassName = "ZLMCommunicationManager";
constexpr const char* kUrlSwitchKey = "zelmorUrlSwitch";
constexpr const char* kUrlKey = "zelmorUrl";

// The boolean reading of a user-defaults value: a number is true when it is not zero; a text
// when, after blanks, a sign and leading zeros, it starts with "Y", "y", "T", "t" or a digit
// from 1 to 9.
bool boolValue(const std::optional<nlohmann::ordered_json>& value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool isHostLabelCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// "https://" followed by a host (a name, an IPv4 address or a bracketed IPv6 address) and an
// optional port, and nothing else: no user info, path, query, fragment or blank.
bool isHttpsOrigin(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return false;
  }
  const std::string_view authority = std::string_view(url).substr(kScheme.size());
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return false;
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty() || host.size() > 253) return false;
    size_t labelLength = 0;
    for (const char c : host) {
      if (c == '.') {
        if (labelLength == 0) return false;
        labelLength = 0;
      } else if (!isHostLabelCharacter(c) || ++labelLength > 63) {
        return false;
      }
    }
    if (labelLength == 0) return false;
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  const std::string_view port = rest.substr(1);
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const long number = std::stol(std::string(port));
  return number >= 1 && number <= 65535;
}

// The US base: the developer override while its switch is on, else the deployment's US URL.
std::string usBase(const Deployment& deployment) {
  auto standard = platform::Environment::shared().userDefaults()->standard();
  if (!boolValue(standard->objectForKey(kUrlSwitchKey))) return deployment.baseUrlUS;
  const std::optional<nlohmann::ordered_json> override = standard->objectForKey(kUrlKey);
  // Only an https origin may stand in for the US service: the override sits in the host's
  // ordinary preferences, where anything in the process can write it, and an http URL, a path,
  // user info or stray blanks would send the device's signed requests somewhere other than a
  // plain origin. Anything else, and no text at all under the switch, is ignored and the
  // deployment's US URL is used, so that the library always has a server to reach.
  if (override && override->is_string() && isHttpsOrigin(override->get<std::string>())) {
    return override->get<std::string>();
  }
  return deployment.baseUrlUS;
}

// The base URL of a data-center code tested in the order EU, US, AUS; none for any other text.
std::optional<std::string> baseUrlFor(const std::optional<std::string>& code,
                                      const Deployment& deployment) {
  if (!code) return std::nullopt;
  if (*code == "EU") return deployment.baseUrlEU;
  if (*code == "US") return usBase(deployment);
  if (*code == "AUS") return deployment.baseUrlAUS;
  return std::nullopt;
}

bool isKnownDataCenter(const std::optional<std::string>& code) {
  return code && (*code == "EU" || *code == "US" || *code == "AUS");
}

// The integer value of the one-character text at the start: a digit gives its value, any other
// character 0.
int firstCharacterValue(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return 0;
  return text.front() - '0';
}

}  // namespace

std::optional<std::string> ZLMCommunicationManager::getDatacenterURL(
    const std::optional<std::string>& activationCode) {
  const Deployment deployment = platform::Environment::shared().deployment();
  if (auto url = baseUrlFor(ZLMSecurityHeaderManagement::getDataCenterIdentifier(), deployment)) {
    return url;
  }
  ZLMCommunicationManager& manager = sharedInstance();
  if (auto url = baseUrlFor(manager.currentDataCenter(), deployment)) return url;

  if (activationCode) {
    const size_t length = ZLMUtf8::utf16Length(*activationCode);
    const int first = firstCharacterValue(*activationCode);
    if (length == 12 || (length == 13 && first == 0)) {
      manager.setCurrentDataCenter("US");
      return usBase(deployment);
    }
    if (length == 13 && first == 1) {
      manager.setCurrentDataCenter("EU");
      return deployment.baseUrlEU;
    }
    if (length == 13 && first == 2) {
      manager.setCurrentDataCenter("AUS");
      return deployment.baseUrlAUS;
    }
  }
  return usBase(deployment);
}

bool ZLMCommunicationManager::deepInspectTrust(const platform::ServerTrust& trust) {
  switch (trust.evaluation) {
    case platform::ServerTrust::kProceed:
    case platform::ServerTrust::kUnspecified:
    case platform::ServerTrust::kRecoverableTrustFailure:
      break;
    default:
      return false;
  }
  // Every exchange asks, kept connections too: the leaf's bits come from memory, where an export
  // through the keychain would add and delete a durable item each time. A leaf that the
  // keychain would refuse is refused here alike.
  const std::optional<std::vector<uint8_t>> bits =
      ZLMSecurity::publicKeyBitsOf(trust.leafPublicKey);
  if (!bits) return false;
  const std::string leafKey = ZLMSecurity::getX509FormattedPublicKey(*bits);

  std::optional<std::string> dataCenter = ZLMSecurityHeaderManagement::getDataCenterIdentifier();
  if (!isKnownDataCenter(dataCenter)) dataCenter = currentDataCenter();
  if (!isKnownDataCenter(dataCenter)) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "",
            "No DATA Center. Device might be unpaired. Default to us");
    dataCenter = "US";
  }
  const Deployment deployment = platform::Environment::shared().deployment();
  const DataCenterPins& pins = *dataCenter == "EU"    ? deployment.pinsEU
                               : *dataCenter == "AUS" ? deployment.pinsAUS
                                                      : deployment.pinsUS;
  if (leafKey == pins.primary || leafKey == pins.backup) return true;
  ZLM_LOG(ZLMLogLevelError, kClassName, "", "SSL PK pinning failed.");
  return false;
}

platform::TrustDecision ZLMCommunicationManager::trustDecision() {
  return [this](const platform::ServerTrust& trust) {
    ZLM_LOG(ZLMLogLevelDebug, kClassName, "", "Performing challenge");
    if (deepInspectTrust(trust)) return true;
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "PKP Error");
    return false;
  };
}

void ZLMCommunicationManager::connection(
    const void* /*connection*/,
    const platform::AuthenticationChallenge& willSendRequestForAuthenticationChallenge) {
  doAuthenticationChallenge(willSendRequestForAuthenticationChallenge);
}

void ZLMCommunicationManager::doAuthenticationChallenge(
    const platform::AuthenticationChallenge& challenge) {
  const std::shared_ptr<platform::AuthenticationChallengeSender>& sender = challenge.sender();
  if (!sender) return;
  const platform::ProtectionSpace& space = challenge.protectionSpace();
  // A challenge of another kind carries no server trust, and fails the decision.
  const platform::ServerTrust trust =
      space.authenticationMethod == platform::ProtectionSpace::kAuthenticationMethodServerTrust
          ? space.serverTrust.value_or(platform::ServerTrust{})
          : platform::ServerTrust{};
  // The pin decision lets a chain that failed recoverably through, for the standard validation
  // that follows it to refuse: on the library's own exchanges the transport's. A host's
  // connection that hears "continue" has no such step after it, so the chain must have passed.
  const bool chainPassed = trust.evaluation == platform::ServerTrust::kProceed ||
                           trust.evaluation == platform::ServerTrust::kUnspecified;
  if (deepInspectTrust(trust) && chainPassed) {
    sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
  } else {
    sender->cancelAuthenticationChallenge(challenge);
  }
}

}  // namespace zlm
