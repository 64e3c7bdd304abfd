/*
 * Checks the text report that ZLMInfoCollector builds from its device, location and network parts,
 * with platform fakes in place of real hardware. A test first sets the fakes, then builds a new
 * info object or collector and compares its text or fields with literals. Location values take a
 * longer path: the fake source delivers to the shared ZLMLocationServices, and the location part
 * reads from there. The manual clock makes the age of a fix exact. The last two tests need no
 * environment, because they call the quoting and number formatting directly.
 */
#include "Communication/ZLMInfoCollector/ZLMInfoCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "Communication/ZLMCommunicationManager.h"
#include "Utilities/ZLMLocationServices.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;

// A fixed device, a host-fed location source on a manual clock, and fixed network providers.
class InfoCollectorTest : public ::testing::Test {
 protected:
  // The default member initializers have run before this body starts, so the fakes handed over
  // here already exist. The locale parts "en" and "US" become "en-US" in the report.
  InfoCollectorTest() : env(/*manualClock=*/true) {
    auto& e = env.env();
    e.setLocale(std::make_shared<platform::FixedLocale>(std::vector<std::string>{"en"}, "US"));
    e.setReachability(reachability);
    e.setWifi(wifi);
    e.setTelephony(telephony);
    e.setInterfaceAddresses(addresses);
    env.location->setServicesEnabled(true);
    env.location->setHeadingAvailable(true);
  }

  // Stamped with the manual clock's present time, so the age reported later equals the time
  // advanced after this call. The speed of 10 is reported as 36, since the report converts metres
  // per second to km/h (10 × 3.6).
  platform::LocationFix fix() const {
    platform::LocationFix f;
    f.latitude = 37.785834;
    f.longitude = -122.406417;
    f.altitude = 12.5;
    f.horizontalAccuracy = 5;
    f.verticalAccuracy = 3;
    f.speed = 10;
    f.timestamp = env.clock->wallNow();
    return f;
  }

  // Home Wi-Fi with two "en0" addresses and a carrier.
  void homeNetwork() {
    wifi->setInterfaces({"en0"});
    wifi->setNetworkInfo("en0", {{"SSID", "HomeNet"}, {"BSSID", "aa:bb:cc:dd:ee:ff"}});
    addresses->setAddresses(
        {{"en0", "10.0.0.2"}, {"lo0", "127.0.0.1"}, {"en0", "192.168.1.20"}, {"en1", "10.9.9.9"}});
    telephony->setProvider(platform::CellularProvider{"310", "260", "T-Mobile"});
  }

  test::TestEnvironment env;
  // The fixture keeps its own pointers to the fakes, so a test can change the network after the
  // environment has received them.
  std::shared_ptr<platform::FixedReachability> reachability =
      std::make_shared<platform::FixedReachability>();
  std::shared_ptr<platform::FixedWifi> wifi = std::make_shared<platform::FixedWifi>();
  std::shared_ptr<platform::FixedTelephony> telephony =
      std::make_shared<platform::FixedTelephony>();
  std::shared_ptr<platform::FixedInterfaceAddresses> addresses =
      std::make_shared<platform::FixedInterfaceAddresses>();
};

TEST_F(InfoCollectorTest, GoldenTextOfAFixedDeviceLocationAndNetwork) {
  homeNetwork();
  ZLMLocationServices::shared().startUpdatingLocation();
  env.location->deliverLocations({fix()});
  env.location->deliverHeading({90.5, 88, 1});
  // The fix was stamped before this step, so these 2500 ms show up as the age "2.5" in timeStmp.
  env.clock->advance(2500ms);

  // Numbers are formatted first and quoted afterwards: 12.5 gets quotes because of its point, 36
  // stays bare, and 37.785834 is cut to six significant digits. Keys stand in byte order within
  // each block.
  EXPECT_EQ(ZLMInfoCollector().getInfoCollectorString(),
            "{\n"
            "    deviceInfo = {\n"
            "        deviceModel = Simulator;\n"
            "        deviceName = \"test-device\";\n"
            "        deviceSystemName = iOS;\n"
            "        deviceSystemVersion = 12;\n"
            "        hardwareId = \"00000000-0000-4000-8000-000000000000\";\n"
            "        language = \"en-US\";\n"
            "        screenSize = 667x375;\n"
            "    };\n"
            "    locationInfo = {\n"
            "        altitude = \"12.5\";\n"
            "        altitudeAccuracy = 3;\n"
            "        heading = \"90.5\";\n"
            "        horizontalAccuracy = 5;\n"
            "        latitude = \"37.7858\";\n"
            "        longitude = \"-122.406\";\n"
            "        speedInKph = 36;\n"
            "        timeStmp = \"2.5\";\n"
            "    };\n"
            "    networkInfo = {\n"
            "        activeNetwork = wifi;\n"
            "        bSSID = \"aa:bb:cc:dd:ee:ff\";\n"
            "        carrierName = \"T-Mobile\";\n"
            "        ipAddress = \"192.168.1.20\";\n"
            "        mcc = 310;\n"
            "        mnc = 260;\n"
            "        ssid = HomeNet;\n"
            "    };\n"
            "}");
}

// Walks the service through its states in order: not started (999), started without a fix (0), a
// fix (no error code), then an error (its own code, and no coordinates). Each step builds on the
// one before, so they can't be reordered.
TEST_F(InfoCollectorTest, LocationPartFollowsTheLocationService) {
  auto& service = ZLMLocationServices::shared();
  // Never started in this process: no error code yet.
  EXPECT_EQ(ZLMLocationInfo().locationErrorCode(), "999");
  EXPECT_FALSE(ZLMLocationInfo().latitude());

  service.startUpdatingLocation();  // started, no fix accepted yet
  EXPECT_EQ(ZLMLocationInfo().locationErrorCode(), "0");

  auto f = fix();
  f.speed = -1;  // the platform's invalid speed
  env.location->deliverLocations({f});
  {
    ZLMLocationInfo info;
    EXPECT_FALSE(info.locationErrorCode());
    // An invalid speed is converted like a valid one: -1 × 3.6 gives -3.6.
    EXPECT_EQ(info.speedInKph(), "-3.6");
    EXPECT_EQ(info.heading(), "0");  // no heading delivered
    // The clock has not moved since the fix was stamped, so its age is 0.
    EXPECT_EQ(info.timeStmp(), "0");
  }

  // One million needs seven digits and the format keeps six significant ones, hence 1e+06.
  env.clock->advance(1'000'000s);  // old fixes are written in exponent form
  EXPECT_EQ(ZLMLocationInfo().timeStmp(), "1e+06");

  env.location->deliverError(1);  // permission withdrawn after the fix
  ZLMLocationInfo denied;
  EXPECT_EQ(denied.locationErrorCode(), "1");
  EXPECT_FALSE(denied.latitude());
  ZLMInfoCollector collector;
  // The closing brace directly after the code proves that the error replaces the other location
  // entries instead of joining them.
  EXPECT_NE(collector.getInfoCollectorString().find("    locationInfo = {\n"
                                                    "        locationErrorCode = 1;\n"
                                                    "    };\n"),
            std::string::npos);
}

TEST_F(InfoCollectorTest, DevicePartFormatsVersionAndScreen) {
  // The version is read as a number, not copied as text. The leading numeric part counts, so
  // "9.3.5" gives 9.3 and "10.0" loses its zero; a leading blank or plus sign is accepted, and
  // text without a usable number, "inf" included, gives 0.
  const struct {
    std::string version;
    const char* expected;
  } versions[] = {{"12.2", "12.2"},   {"10.0", "10"}, {"9.3.5", "9.3"}, {" 11.4", "11.4"},
                  {"+8", "8"},        {"", "0"},      {"abc", "0"},     {"inf", "0"},
                  {"14.7.1", "14.7"}, {"16", "16"}};
  for (const auto& v : versions) {
    SCOPED_TRACE(v.version);
    env.device->setSystemVersion(v.version);
    EXPECT_EQ(ZLMDeviceInfo().deviceSystemVersion(), v.expected);
  }

  env.device->setScreenSize({667, 375});  // landscape
  // The second number of the pair is written first.
  EXPECT_EQ(ZLMDeviceInfo().screenSize(), "375x667");
  env.device->setIdentifierForVendor(std::nullopt);
  // A missing identifier is reported as the literal text "(null)", not left out.
  EXPECT_EQ(ZLMDeviceInfo().hardwareId(), "(null)");
}

// Missing network values become empty texts, except the IP address, which becomes "error" both
// when no "en0" entry exists and when the list can't be read.
TEST_F(InfoCollectorTest, NetworkPartFallsBackToEmptyAndError) {
  // Cellular only, no Wi-Fi, no "en0", no SIM.
  reachability->setStatus(platform::Reachability::kReachableViaWWAN);
  addresses->setAddresses({{"pdp_ip0", "10.1.2.3"}});
  {
    ZLMNetworkInfo info;
    EXPECT_EQ(info.activeNetwork(), "mobile");
    EXPECT_EQ(info.bssid(), "");
    EXPECT_EQ(info.ssid(), "");
    EXPECT_EQ(info.ipAddress(), "error");
    EXPECT_EQ(info.mcc(), "");
    EXPECT_EQ(info.mnc(), "");
    EXPECT_EQ(info.carrierName(), "");
  }
  addresses->setUnreadable();
  EXPECT_EQ(ZLMNetworkInfo().ipAddress(), "error");

  // The first interface with a current network counts; missing entries are "".
  wifi->setInterfaces({"awdl0", "en0"});
  // "awdl0" has no network info, so the search must go on to "en0" instead of stopping at the
  // first name.
  wifi->setNetworkInfo("en0", {{"SSID", "Cafe"}});
  telephony->setProvider(platform::CellularProvider{"262", std::nullopt, std::nullopt});
  ZLMNetworkInfo info;
  EXPECT_EQ(info.ssid(), "Cafe");
  EXPECT_EQ(info.bssid(), "");
  EXPECT_EQ(info.mcc(), "262");
  EXPECT_EQ(info.mnc(), "");
  EXPECT_EQ(ZLMNetworkInfo::fetchSSIDInfo()->size(), 1u);
  // An empty entry counts as no network at all, so the result is absent rather than an empty map.
  wifi->setNetworkInfo("en0", {});
  EXPECT_FALSE(ZLMNetworkInfo::fetchSSIDInfo());
}

TEST_F(InfoCollectorTest, LastEn0AddressWins) {
  homeNetwork();
  EXPECT_EQ(ZLMNetworkInfo().getIPAddress(), "192.168.1.20");
  // The same two addresses in reverse order show that position decides, not value. "en01" comes
  // last to show that the name must match in full, not just by prefix.
  addresses->setAddresses({{"en0", "192.168.1.20"}, {"en0", "10.0.0.2"}, {"en01", "1.1.1.1"}});
  EXPECT_EQ(ZLMNetworkInfo().getIPAddress(), "10.0.0.2");
}

// Counts the lines that open an entry with `key`, at any depth.
int entriesOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(' ');
    // The extra 3 covers " = ", so for "ssid" seven characters are compared. Matching starts at
    // the first non-blank, so a key that stands inside a quoted value on the same line isn't
    // counted.
    if (start != std::string::npos && line.compare(start, key.size() + 3, key + " = ") == 0) ++n;
  }
  return n;
}

TEST_F(InfoCollectorTest, ForeignTextsCannotForgeEntries) {
  homeNetwork();
  // Taken before the texts change, as the reference for the line count below.
  const auto plain = ZLMInfoCollector().getInfoCollectorString();
  // The SSID tries to close its quotes and start a second ssid entry on a new line; the device
  // name below tries to add an mcc entry and close the block.
  wifi->setNetworkInfo("en0", {{"SSID", "x\";\n    ssid = \"forged"}, {"BSSID", "b\\"}});
  env.device->setName("mcc = 1;\n}\n{");
  const auto text = ZLMInfoCollector().getInfoCollectorString();
  EXPECT_EQ(entriesOf(text, "ssid"), 1) << text;
  EXPECT_EQ(entriesOf(text, "mcc"), 1) << text;
  // One line per entry, as many as with harmless texts.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            std::count(plain.begin(), plain.end(), '\n'))
      << text;
  EXPECT_NE(text.find("        ssid = \"x\\\";\\n    ssid = \\\"forged\";\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("        bSSID = \"b\\\\\";\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        deviceName = \"mcc = 1;\\n}\\n{\";\n"), std::string::npos) << text;
}

TEST(InfoCollectorDescription, QuotesEverythingButLettersAndDigits) {
  // Characters outside ASCII are written as UTF-16 units in four hex digits. U+1F4F6 less 0x10000
  // is 0xF4F6, which splits into 0x3D and 0xF6 and so gives d83d and dcf6. Each byte that isn't
  // valid UTF-8 becomes one fffd, so the three bytes of an encoded surrogate give three.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"12.5", "\"12.5\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"cr\rbell\x07", "\"cr\\U000dbell\\U0007\""},
      {"Zo\xC3\xAB\xE2\x80\x99s", "\"Zo\\U00eb\\U2019s\""},  // ë and ’
      {"\xF0\x9F\x93\xB6", "\"\\Ud83d\\Udcf6\""},            // one astral character
      {"bad\xFF\xC3", "\"bad\\Ufffd\\Ufffd\""},              // not UTF-8
      {"\xED\xA0\x80", "\"\\Ufffd\\Ufffd\\Ufffd\""},         // an encoded surrogate
      {"del\x7F", "\"del\\U007f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ZLMInfoCollector::description({{"k", c.value}}), "{\n    k = " + c.written + ";\n}");
  }
  // Keys are quoted alike and sorted by their bytes.
  EXPECT_EQ(
      ZLMInfoCollector::description({{"b", "1"}, {"a b", "2"}, {"B", "3"}, {"a", {{"z", "4"}}}}),
      "{\n    B = 3;\n    a = {\n        z = 4;\n    };\n    \"a b\" = 2;\n    b = 1;\n}");
}

TEST(InfoCollectorNumbers, FormatLikePrintfG) {
  // The values sit around the limits of %g: 999999 keeps its digits while 999999.5 rounds up to
  // 1e+06, and 0.0001 stays plain while 1e-5 turns to exponent form. The float literals carry a
  // widening error, which six digits hide.
  const double values[] = {-3.6,  37.785834, -122.406417, 1e6,     999999, 999999.5,
                           1e-5,  0.0001,    0.00012345,  1234567, 2.5,    0,
                           -0.0,  36,        1e300,       -1e-300, 100000, 123456.7,
                           12.2f, 9.3f,      10.0f,       667,     1.5e-7, 42.0000001};
  for (const double v : values) {
    char printed[64];
    std::snprintf(printed, sizeof printed, "%g", v);  // the C locale: this process never sets one
    EXPECT_EQ(ZLMInfoCollector::formatNumber(v), printed) << printed;
  }
  // Literal results as well, so that the test doesn't rest on snprintf alone.
  EXPECT_EQ(ZLMInfoCollector::formatNumber(-3.6), "-3.6");
  EXPECT_EQ(ZLMInfoCollector::formatNumber(37.785834), "37.7858");
  EXPECT_EQ(ZLMInfoCollector::formatNumber(1e6), "1e+06");
  EXPECT_EQ(ZLMInfoCollector::formatNumber(1e-5), "1e-05");
}

}  // namespace
}  // namespace zlm
