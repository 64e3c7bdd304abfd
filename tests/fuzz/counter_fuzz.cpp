// Counter texts: the passcode counter as the keychain item holds it (anything on the device can
// change that item). A text that reads as a counter moves by one for every passcode; any other
// text gives no passcode and stays exactly as it is.
#include <cctype>
#include <cstdint>
#include <string>

#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/FuzzHost.h"

using zlm::ZLMGenerateOtpModel;
using zlm::fuzz::check;
using zlm::fuzz::checkUnchanged;
using zlm::fuzz::FuzzHost;
using Store = zlm::ZLMSecurityHeaderManagement;

namespace {

// 1 to 16 hexadecimal digits, in lower case and filled to 16 with zeros; "" for other texts.
std::string counterForm(const std::string& text) {
  if (text.empty() || text.size() > 16) return "";
  std::string out(16 - text.size(), '0');
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool isPasscode(const std::optional<std::string>& passcode) {
  if (!passcode || passcode->size() != 8) return false;
  for (const char c : *passcode) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::optional<int64_t> value = ZLMGenerateOtpModel::hexStringToOtpCounter(text);
  const std::string form = counterForm(text);
  check(value.has_value() == !form.empty(), "a counter text was misread");
  if (value) {
    check(ZLMGenerateOtpModel::otpCounterToHexString(*value) == form,
          "a counter does not write back as its text");
  }

  host.restore(host.paired());
  check(Store::storeOTPCounter(text), "the counter text was not stored");
  const zlm::fuzz::StoredFiles before = host.stored();
  const std::optional<std::string> current = ZLMGenerateOtpModel::getCurrentOtpString();
  checkUnchanged(before, "reading the current passcode changed the stores");
  const std::optional<std::string> next = ZLMGenerateOtpModel::getNextOtpString();
  if (!value) {
    check(!current && !next, "a passcode was made of a text that is no counter");
    checkUnchanged(before, "a text that is no counter was changed");
    return 0;
  }
  check(isPasscode(current) && isPasscode(next), "a counter gave no passcode");
  check(Store::getCurrentOTPCounter() == ZLMGenerateOtpModel::otpCounterToHexString(
                                             ZLMGenerateOtpModel::otpCounterPlusOne(*value)),
        "the counter did not move by one");
  check(ZLMGenerateOtpModel::getCurrentOtpString() == next,
        "the current passcode is not the one just handed out");
  return 0;
}
