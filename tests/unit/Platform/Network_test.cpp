/*
 * Tests how routing tables and interface folders become a reachability status, and how interface
 * addresses are listed. Most tests write a fake /proc/net and /sys/class/net into a temporary
 * folder and read the answer back through a new LinuxReachability. Others use the machine's real
 * table, or a private network namespace where real ip commands make the kernel announce changes.
 * Those two skip themselves where the machine has no IPv4 default route or the process may not
 * make a namespace.
 */
#include "zelmor/platform/Network.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {
namespace {

constexpr char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One line of /proc/net/route, as the kernel writes it (trailing blanks included).
std::string route(const std::string& iface, const std::string& destination,
                  const std::string& flags, int metric, const std::string& mask = "00000000") {
  // The kernel prints an IPv4 address as one hex word, so on a little-endian machine its bytes
  // read back to front: the gateway 010200C0 stands for the bytes C0 00 02 01, and the mask
  // 00FFFFFF is a 24-bit prefix. A row is a default route when destination and mask are both zero,
  // which is why the mask defaults to zeros.
  return iface + "\t" + destination + "\t010200C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
         "\t" + mask + "\t0\t0\t0      \n";
}

std::string ipv6Route(const std::string& iface, const std::string& destination,
                      const std::string& prefix, const std::string& flags,
                      const std::string& metric = "00000400") {
  // Numbers in this table are hex too: prefix "40" means 64 bits and the default metric 00000400
  // is 1024. The interface name is the last column here, but the first one in the IPv4 table.
  return destination + " " + prefix + " 00000000000000000000000000000000 00 " +
         "fd000000000000000000000000000001 " + metric + " 00000002 00000000 " + flags + "     " +
         iface + "\n";
}

// A fake /proc/net and /sys/class/net.
class FakeNet {
 public:
  // Only the folders are made. Until routes or ipv6Routes is called there is no table file at all,
  // which a test can use to check missing tables.
  FakeNet() {
    std::filesystem::create_directories(procNet());
    std::filesystem::create_directories(sysNet());
  }
  std::filesystem::path procNet() const { return dir_.path() / "proc" / "net"; }
  std::filesystem::path sysNet() const { return dir_.path() / "sys" / "class" / "net"; }

  // Each call replaces the whole table. An empty argument leaves the header alone, which is a
  // table without routes rather than a missing one.
  void routes(const std::string& lines) {
    test::writeFile(procNet(), "route", kRouteHeader + lines);
  }
  void ipv6Routes(const std::string& lines) { test::writeFile(procNet(), "ipv6_route", lines); }
  // An interface folder with its link type and state, and optionally an extra entry ("wireless",
  // "phy80211") or a uevent text.
  void interface(const std::string& name, int type = 1, const std::string& extra = "",
                 const std::string& uevent = "", const std::string& state = "up") {
    const auto d = sysNet() / name;
    std::filesystem::create_directories(d);
    test::writeFile(d, "type", std::to_string(type) + "\n");
    test::writeFile(d, "operstate", state + "\n");
    // The caller's uevent text is appended as it is, so it has to bring its own line end, as
    // "DEVTYPE=wwan\n" does.
    test::writeFile(d, "uevent", "INTERFACE=" + name + "\n" + uevent);
    // The extra entry is an empty folder, so all it can tell the reader is that it exists.
    if (!extra.empty()) std::filesystem::create_directories(d / extra);
  }
  // Each call makes a new object that has remembered nothing, so a test may change the files and
  // ask again. A test of the remembering itself must hold on to one object instead.
  LinuxReachability reachability() const { return LinuxReachability(procNet(), sysNet()); }

 private:
  test::TempDir dir_;
};

TEST(LinuxReachability, TheDefaultRouteInterfaceDecides) {
  using S = Reachability::Status;
  const std::string zero = "00000000";
  struct Case {
    const char* name;
    std::string routes;
    std::function<void(FakeNet&)> interfaces;
    S expected;
  };
  // Flags are hex bits: 0001 is up, 0002 is gateway, 0200 is reject. So 0003 is a usable route
  // through a gateway, 0002 is ignored because the up bit is missing, and 0201 is ignored although
  // it is up. The link types used are 1 for ethernet, 512 for point-to-point, 519 for raw IP and
  // 772 for loopback. An interface that shows no sign of being mobile or loopback counts as WiFi,
  // even when its folder is missing.
  const Case cases[] = {
      {"no default route", route("eth0", "000200C0", "0001", 0, "00FFFFFF"),
       [](FakeNet& n) { n.interface("eth0"); }, S::kNotReachable},
      {"ethernet is the LAN case",
       route("eth0", zero, "0003", 0) + route("eth0", "000200C0", "0001", 0, "00FFFFFF"),
       [](FakeNet& n) { n.interface("eth0"); }, S::kReachableViaWiFi},
      {"wireless extensions", route("wlp2s0", zero, "0003", 600),
       [](FakeNet& n) { n.interface("wlp2s0", 1, "wireless"); }, S::kReachableViaWiFi},
      {"cfg80211 only", route("wlp2s0", zero, "0003", 600),
       [](FakeNet& n) { n.interface("wlp2s0", 1, "phy80211"); }, S::kReachableViaWiFi},
      {"wwan by name", route("wwan0", zero, "0003", 700),
       [](FakeNet& n) { n.interface("wwan0", 519); }, S::kReachableViaWWAN},
      {"ppp by name", route("ppp0", zero, "0001", 0), [](FakeNet& n) { n.interface("ppp0", 512); },
       S::kReachableViaWWAN},
      {"rmnet by name", route("rmnet_data0", zero, "0001", 0),
       [](FakeNet& n) { n.interface("rmnet_data0"); }, S::kReachableViaWWAN},
      {"point-to-point link type", route("modem", zero, "0001", 0),
       [](FakeNet& n) { n.interface("modem", 512); }, S::kReachableViaWWAN},
      {"raw-IP link type", route("usb0", zero, "0001", 0),
       [](FakeNet& n) { n.interface("usb0", 519); }, S::kReachableViaWWAN},
      {"wwan device type", route("usb0", zero, "0001", 0),
       [](FakeNet& n) { n.interface("usb0", 1, "", "DEVTYPE=wwan\n"); }, S::kReachableViaWWAN},
      {"loopback only", route("lo", zero, "0001", 0), [](FakeNet& n) { n.interface("lo", 772); },
       S::kNotReachable},
      {"loopback by link type", route("lo0", zero, "0001", 0),
       [](FakeNet& n) { n.interface("lo0", 772); }, S::kNotReachable},
      {"route not up", route("eth0", zero, "0002", 0), [](FakeNet& n) { n.interface("eth0"); },
       S::kNotReachable},
      {"reject route", route("eth0", zero, "0201", 0), [](FakeNet& n) { n.interface("eth0"); },
       S::kNotReachable},
      {"lowest metric wins", route("wlan0", zero, "0003", 600) + route("wwan0", zero, "0003", 100),
       [](FakeNet& n) {
         n.interface("wlan0", 1, "wireless");
         // Metric 100 beats 600, so wwan0 decides although its row comes second.
         n.interface("wwan0", 519);
       },
       S::kReachableViaWWAN},
      {"a link that is down is passed over",
       route("wwan0", zero, "0003", 100) + route("wlan0", zero, "0003", 600),
       [](FakeNet& n) {
         n.interface("wlan0", 1, "wireless");
         // By metric wwan0 would win with 100 against 600, but its operstate is down, so the wlan0
         // route is taken.
         n.interface("wwan0", 519, "", "", "down");
       },
       S::kReachableViaWiFi},
      {"interface folder missing", route("eth9", zero, "0003", 0), [](FakeNet&) {},
       S::kReachableViaWiFi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps interface folders of an earlier case from affecting the
    // answer.
    FakeNet net;
    net.routes(c.routes);
    c.interfaces(net);
    auto r = net.reachability();
    EXPECT_EQ(r.currentReachabilityStatus(), c.expected);
    EXPECT_FALSE(r.connectionRequired());
  }
}

TEST(LinuxReachability, IPv6DefaultRouteServesAnIPv6OnlyNetwork) {
  // An all-zero destination of 32 hex digits; together with prefix 00 it marks the IPv6 default
  // route.
  const std::string any6(32, '0');
  FakeNet net;
  net.interface("lo", 772, "", "", "unknown");
  net.interface("wlan0", 1, "wireless");
  net.interface("wwan0", 519);
  net.routes("");  // no IPv4 default route at all
  // The kernel's own unreachable default on lo is a reject route.
  net.ipv6Routes(ipv6Route("wlan0", "fe800000000000000000000000000000", "40", "00000001") +
                 ipv6Route("lo", any6, "00", "00200200", "ffffffff"));
  // Neither row leads out: the one for wlan0 covers only a 64-bit prefix, and the flags 00200200
  // on lo contain the reject bit 0200.
  EXPECT_EQ(net.reachability().currentReachabilityStatus(), Reachability::kNotReachable);

  // The reject row stays in front, so the reader has to go past it to find the usable default on
  // wlan0.
  net.ipv6Routes(ipv6Route("lo", any6, "00", "00200200", "ffffffff") +
                 ipv6Route("wlan0", any6, "00", "00000003"));
  EXPECT_EQ(net.reachability().defaultRouteInterface(), "wlan0");
  EXPECT_EQ(net.reachability().currentReachabilityStatus(), Reachability::kReachableViaWiFi);

  // With an IPv4 default route that one decides.
  net.routes(route("wwan0", "00000000", "0003", 0));
  // The IPv6 default through wlan0 is still in its table, so the switch to WWAN shows that the
  // IPv4 table has precedence.
  EXPECT_EQ(net.reachability().currentReachabilityStatus(), Reachability::kReachableViaWWAN);
}

TEST(LinuxReachability, MissingOrGarbledTablesMeanNotReachable) {
  FakeNet net;
  // Neither table file exists yet at this point.
  EXPECT_EQ(net.reachability().currentReachabilityStatus(), Reachability::kNotReachable);
  net.interface("eth0");
  // The rows are one with bad hex, an empty one, one with only a tab, and one cut short. The last
  // names an interface that is up and a zero destination, so only its missing columns keep it from
  // counting as a default route.
  net.routes("eth0\tzzzzzzzz\t0\tnot-hex\n\n\t\neth0 00000000\n");
  EXPECT_EQ(net.reachability().currentReachabilityStatus(), Reachability::kNotReachable);
}

TEST(LinuxReachability, ReadsTheRealRoutingTable) {
  // awk, not our parser, decides whether this machine has a usable IPv4 default route.
  int status = 0;
  // Skips the header line and prints the interface of the first row whose destination and mask are
  // zero, leaving out lo.
  const auto awk = test::runCommand(
      "awk 'NR>1 && $2==\"00000000\" && $8==\"00000000\" && $1!=\"lo\" {print $1; exit}' "
      "/proc/net/route",
      "", &status);
  // Checked before the output is used, because a failed awk would also print nothing and look like
  // a machine without a route.
  ASSERT_EQ(status, 0);
  LinuxReachability real;
  if (awk.empty()) GTEST_SKIP() << "no IPv4 default route here";
  EXPECT_NE(real.currentReachabilityStatus(), Reachability::kNotReachable);
  // awk ends the name with a newline, so one is added here; a missing interface becomes an empty
  // name and fails the comparison.
  EXPECT_EQ(real.defaultRouteInterface().value_or("") + "\n", awk);
}

// Runs `body` on a thread of its own in a fresh network namespace (a loopback link that is down,
// no address, no route), where nothing but the body makes the kernel announce a change; the
// commands it runs start in that namespace too. False, running nothing, where this process may
// not make one.
bool inOwnNetworkNamespace(const std::function<void()>& body) {
  bool made = false;
  // unshare moves only the calling thread into the new namespace, so a thread that ends with the
  // body leaves the rest of the process where it was. The join also makes it valid to capture by
  // reference and to read the flag afterwards without a lock.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    body();
  }).join();
  return made;
}

void ip(const std::string& arguments) {
  // Error output is merged into the text so that a failure shows what ip said. A failed ASSERT
  // returns from this helper only; the calling test goes on with its next line.
  int status = 0;
  const std::string out = test::runCommand("ip " + arguments + " 2>&1", "", &status);
  ASSERT_EQ(status, 0) << "ip " << arguments << ": " << out;
}

bool lists(const std::optional<std::vector<InterfaceAddress>>& list, const std::string& interface,
           const std::string& ipv4) {
  // A list that could not be read also gives false, so a false result alone does not show that a
  // list came back.
  return list && std::any_of(list->begin(), list->end(), [&](const InterfaceAddress& a) {
           return a.interface == interface && a.ipv4 == ipv4;
         });
}

// The monitors answer from memory, and a change of links, addresses or routes shows in the very
// next answer. The namespace's links are not in /sys/class/net (mounted for another namespace),
// so a route through one counts as the LAN case.
TEST(LinuxReachability, ReadsAgainOnlyWhenTheKernelAnnouncesAChange) {
  using S = Reachability::Status;
  const bool made = inOwnNetworkNamespace([] {
    // /proc/net follows the process's namespace, this folder the thread's.
    LinuxReachability kernel("/proc/thread-self/net");
    LinuxInterfaceAddresses addresses;
    FakeNet net;
    net.interface("wwan0", 519);
    net.routes(route("wwan0", "00000000", "0003", 0));
    // This monitor reads the fake files, while the one above reads the namespace's own tables. The
    // fake table can be changed without the kernel noticing, which separates remembered answers
    // from fresh ones.
    LinuxReachability remembering(net.procNet(), net.sysNet());

    // These first questions also fill the memory that the following checks depend on.
    EXPECT_EQ(kernel.currentReachabilityStatus(), S::kNotReachable);
    EXPECT_EQ(remembering.currentReachabilityStatus(), S::kReachableViaWWAN);
    EXPECT_FALSE(lists(addresses.ipv4Addresses(), "zlm0", "10.77.0.2"));
    net.routes("");  // no announcement: the remembered answer stands
    EXPECT_EQ(remembering.currentReachabilityStatus(), S::kReachableViaWWAN);

    // One end of a veth pair has a carrier only while the other is up, so both ends are brought
    // up.
    ip("link add zlm0 type veth peer name zlm1");
    ip("link set zlm1 up");
    ip("link set zlm0 up");
    // The address must come before the route: its 24-bit prefix is what makes the gateway
    // reachable, and the kernel refuses a gateway it cannot reach.
    ip("addr add 10.77.0.2/24 dev zlm0");
    ip("route add default via 10.77.0.1 dev zlm0");
    EXPECT_EQ(kernel.currentReachabilityStatus(), S::kReachableViaWiFi);
    EXPECT_EQ(kernel.defaultRouteInterface(), "zlm0");
    // The fake table was emptied earlier; it is the kernel's news about other links that makes
    // this monitor read it again.
    EXPECT_EQ(remembering.currentReachabilityStatus(), S::kNotReachable);
    EXPECT_TRUE(lists(addresses.ipv4Addresses(), "zlm0", "10.77.0.2"));

    ip("route del default");
    EXPECT_EQ(kernel.currentReachabilityStatus(), S::kNotReachable);
    // A default route that names only a device has no gateway bit, yet it counts as well.
    ip("route add default dev zlm0");
    EXPECT_EQ(kernel.currentReachabilityStatus(), S::kReachableViaWiFi);
    // Taking the link down drops its routes without announcing each one; the link's own
    // announcement is what the monitor hears.
    ip("link set zlm0 down");
    EXPECT_EQ(kernel.currentReachabilityStatus(), S::kNotReachable);
    // An IPv4 address stays on a link that is down, so it has to be deleted for the list to
    // change.
    ip("addr del 10.77.0.2/24 dev zlm0");
    EXPECT_FALSE(lists(addresses.ipv4Addresses(), "zlm0", "10.77.0.2"));
  });
  if (!made) GTEST_SKIP() << "this process may not make a network namespace";
}

TEST(LinuxInterfaceAddresses, ListsTheLoopbackAddress) {
  const auto list = LinuxInterfaceAddresses().ipv4Addresses();
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [](const InterfaceAddress& a) {
    return a.interface == "lo" && a.ipv4 == "127.0.0.1";
  }));
}

TEST(Environment, NetworkDefaultsAreTheLinuxOnes) {
  auto& env = Environment::shared();
  // dynamic_cast gives null for an object of another type, so this checks the concrete class and
  // not just that a provider exists.
  EXPECT_NE(dynamic_cast<LinuxReachability*>(env.reachability().get()), nullptr);
  EXPECT_TRUE(env.wifi()->supportedInterfaces().empty());
  EXPECT_FALSE(env.telephony()->subscriberCellularProvider());
  EXPECT_NE(dynamic_cast<LinuxInterfaceAddresses*>(env.interfaceAddresses().get()), nullptr);

  // Replacing the provider changes the shared environment, so the checks of the defaults have to
  // come before it.
  auto fixed = std::make_shared<FixedReachability>();
  env.setReachability(fixed);
  EXPECT_EQ(env.reachability(), fixed);
}

}  // namespace
}  // namespace zlm::platform
