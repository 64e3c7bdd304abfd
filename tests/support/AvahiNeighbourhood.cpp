/*
 * Builds a small network of two namespaces joined by a veth pair, with an avahi-daemon on a
 * private D-Bus bus at each end, so that services published on one side can be discovered from the
 * other. create() runs setUp(), which makes the namespaces, links them, starts each side through
 * startSide() and waits until the publishing daemon has announced its addresses. After that,
 * publish() registers services on the publishing bus, and daemonOutput() collects both logs for
 * diagnosis. The destructor takes everything down in reverse order, also after a set-up that
 * stopped halfway.
 */
#include "support/AvahiNeighbourhood.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <tuple>

namespace zlm::test {
namespace {

using namespace std::chrono_literals;

// Real daemons answer within a second or two; these only bound a broken set-up.
constexpr auto kStartTimeout = 20s;
// setUp() appends a role and its process id, as in "zlm-avahi-pub-1234"; removeStaleNamespaces()
// relies on the prefix and on the id coming last.
constexpr char kNamespacePrefix[] = "zlm-avahi-";

// Runs a shell command; "" when it succeeded, else its output.
std::string shell(const std::string& command) {
  // Starts as a failure, so a command that never reports a status is not taken for a success.
  // Error output is merged in, because the tools explain their failures there.
  int status = -1;
  const std::string out = runCommand(command + " 2>&1", "", &status);
  return status == 0 ? "" : "`" + command + "` failed: " + out;
}

// A bus that lets everyone own and call anything: the daemons and this process all run as root.
std::string busConfig(const std::filesystem::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The daemon is confined to its own veth end and to multicast DNS. Host-info and workstation
// records are off, so no extra workstation service appears beside those that publish() registers.
std::string avahiConfig(const std::string& hostName, const std::string& interface) {
  return "[server]\n"
         "host-name=" +
         hostName +
         "\n"
         "use-ipv4=yes\n"
         "use-ipv6=yes\n"
         "allow-interfaces=" +
         interface +
         "\n"
         "enable-dbus=yes\n"
         "ratelimit-interval-usec=1000000\n"
         "ratelimit-burst=1000\n"
         "[wide-area]\n"
         "enable-wide-area=no\n"
         "[publish]\n"
         "publish-hinfo=no\n"
         "publish-workstation=no\n";
}

// Namespaces of runs that were killed before they could clean up: their process is gone.
void removeStaleNamespaces() {
  // With an error code, a missing /run/netns gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kNamespacePrefix, 0) != 0) continue;
    // The process id follows the last dash: "zlm-avahi-brw-1234" gives "1234". Names that do not
    // end in digits alone are left untouched.
    const std::string pid = name.substr(name.rfind('-') + 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 delivers nothing and only tests for existence. Only ESRCH proves that the process
    // is gone; on any other error the namespace stays, as it may belong to a run in progress.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    shell("ip netns del " + name);
  }
}

}  // namespace

// There are three outcomes: a network with both texts empty, null with a skip reason when the
// environment does not permit the set-up, or null with a failure when something broke. On null the
// partly built object is destroyed here, which removes the namespaces it had already made.
std::unique_ptr<AvahiNeighbourhood> AvahiNeighbourhood::create(std::string* skipReason,
                                                               std::string* failure) {
  std::unique_ptr<AvahiNeighbourhood> network(new AvahiNeighbourhood());
  skipReason->clear();
  *failure = network->setUp(skipReason);
  if (!skipReason->empty() || !failure->empty()) return nullptr;
  return network;
}

// Clients go before the daemons they talk to, and daemons before their buses. The namespaces come
// last, since a process still running inside one would keep it alive after its name is deleted.
AvahiNeighbourhood::~AvahiNeighbourhood() {
  publishers_.clear();
  publishDaemon_.reset();
  browseDaemon_.reset();
  publishBusProcess_.reset();
  browseBusProcess_.reset();
  // The veth pair goes with its namespaces.
  for (const auto& name : namespaces_) shell("ip netns del " + name);
}

// An empty return value alone does not mean success: it also accompanies a skip reason, so the
// caller has to look at both.
std::string AvahiNeighbourhood::setUp(std::string* skipReason) {
  if (::geteuid() != 0) {
    *skipReason = "network namespaces and mounts need root";
    return "";
  }
  removeStaleNamespaces();
  const std::string pid = std::to_string(::getpid());
  const std::string publishNs = std::string(kNamespacePrefix) + "pub-" + pid;
  const std::string browseNs = std::string(kNamespacePrefix) + "brw-" + pid;
  for (const auto& name : {publishNs, browseNs}) {
    if (const std::string error = shell("ip netns add " + name); !error.empty()) {
      *skipReason = "cannot create a network namespace here: " + error;
      return "";
    }
    // Recorded only once it exists, so the destructor deletes just what this run created, even if
    // the second namespace fails.
    namespaces_.push_back(name);
  }

  int status = -1;
  runCommand("ip netns exec " + publishNs + " test -d /proc/sys/net/ipv6", "", &status);
  ipv6_ = status == 0;
  if (ipv6_) {
    // Link-local addresses usable at once, not after duplicate detection: the daemons announce
    // an address only once it is.
    for (const auto& name : namespaces_) {
      // Has to come before the veth pair is made: a new interface takes its settings from
      // "default" at creation.
      const std::string error = shell("ip netns exec " + name +
                                      " sh -c 'echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad &&"
                                      " echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad'");
      if (!error.empty()) return error;
    }
  }
  // The peer end is created directly inside the other namespace, so both namespaces must exist by
  // now and neither end passes through the host's.
  if (const std::string error = shell(
          "ip -n " + publishNs + " link add zlmpub0 type veth peer name zlmbrw0 netns " + browseNs);
      !error.empty()) {
    *skipReason = "cannot create a veth pair here: " + error;
    return "";
  }
  // With a /24 on each end, the two addresses must share their first three octets to reach each
  // other. Loopback is brought up as well, because it starts out down in a new namespace.
  for (const auto& [name, interface, address] : {std::tuple{publishNs, "zlmpub0", kPublisherIpv4},
                                                 std::tuple{browseNs, "zlmbrw0", kBrowserIpv4}}) {
    const std::string in = "ip -n " + name + " ";
    for (const std::string& command :
         {in + "addr add " + address + "/24 dev " + interface, in + "link set lo up",
          in + "link set " + interface + " up"}) {
      if (const std::string error = shell(command); !error.empty()) return error;
    }
  }

  if (std::string error = startSide("publish", publishNs, "zlmpub0", &publishBusProcess_,
                                    &publishDaemon_, &publishBus_);
      !error.empty()) {
    return error;
  }
  if (std::string error =
          startSide("browse", browseNs, "zlmbrw0", &browseBusProcess_, &browseDaemon_, &browseBus_);
      !error.empty()) {
    return error;
  }
  // Both daemons probe their host names at the same time.
  for (const auto* daemon : {&publishDaemon_, &browseDaemon_}) {
    if (!(*daemon)->waitForOutput("Server startup complete", kStartTimeout)) {
      return "an avahi-daemon did not start:\n" + (*daemon)->output();
    }
  }
  // Services are published once the publisher announces its addresses, so a resolution finds
  // them.
  const std::string record = "Registering new address record for ";
  // fe80 is the start of an IPv6 link-local address. It is awaited only where the namespace has
  // IPv6, as the wait would otherwise run into the timeout.
  if (!publishDaemon_->waitForOutput(record + kPublisherIpv4, kStartTimeout) ||
      (ipv6_ && !publishDaemon_->waitForOutput(record + "fe80", kStartTimeout))) {
    return "the publishing daemon announced no addresses:\n" + publishDaemon_->output();
  }
  return "";
}

// Starts the bus, then the daemon that connects to it, and returns without waiting for the daemon;
// setUp() does that for both sides together. `ip netns exec` gives its command a mount namespace
// of its own, so the tmpfs over /run is not seen by the host. The shell's exec puts the daemon in
// the shell's place, so that the child process is the daemon itself.
std::string AvahiNeighbourhood::startSide(const std::string& role, const std::string& netns,
                                          const std::string& interface,
                                          std::unique_ptr<ChildProcess>* bus,
                                          std::unique_ptr<ChildProcess>* daemon,
                                          std::string* busAddress) {
  // A Unix socket with a path is reachable across network namespaces, so the bus and avahi-publish
  // can run outside the daemon's namespace.
  const auto socket = dir_.path() / (role + ".bus");
  const auto busFile = writeFile(dir_.path(), role + "-bus.conf", busConfig(socket));
  *bus = ChildProcess::start(
      {"dbus-daemon", "--config-file=" + busFile.string(), "--nofork", "--print-address"});
  // dbus-daemon prints its address once it is listening, so this output means that the daemon can
  // connect.
  if (!*bus || !(*bus)->waitForOutput("unix:", kStartTimeout)) {
    return "the " + role + " bus did not start: " + (*bus ? (*bus)->output() : "no process");
  }
  *busAddress = "unix:path=" + socket.string();

  // The daemon's pid file and sockets go to a /run of its own, so it neither meets the host's
  // daemon nor the other side's.
  const auto conf =
      writeFile(dir_.path(), role + "-avahi.conf",
                avahiConfig("zlm-" + role + "-" + std::to_string(::getpid()), interface));
  *daemon =
      ChildProcess::start({"ip", "netns", "exec", netns, "sh", "-c",
                           "mount -t tmpfs tmpfs /run && exec avahi-daemon -f " + quoted(conf) +
                               " --no-drop-root --no-chroot --no-rlimits --no-proc-title"},
                          {{"DBUS_SYSTEM_BUS_ADDRESS", *busAddress}});
  return *daemon ? "" : "the " + role + " avahi-daemon did not start";
}

// Needs both daemons, which a network returned by create() has. The awaited NUL is not expected in
// log text, so the call serves only to collect pending output.
std::string AvahiNeighbourhood::daemonOutput() {
  std::string text;
  for (const auto& [role, daemon] : {std::pair{"publishing", publishDaemon_.get()},
                                     std::pair{"browsing", browseDaemon_.get()}}) {
    // Reads what is there without waiting for more.
    daemon->waitForOutput(std::string(1, '\0'), std::chrono::milliseconds(0));
    text += std::string("--- the ") + role + " daemon:\n" + daemon->output();
  }
  return text;
}

// avahi-publish holds a registration only while it runs, so a successful publisher is kept in
// publishers_ until the network is destroyed. One that fails is dropped on return.
std::string AvahiNeighbourhood::publish(const std::string& name, const std::string& type,
                                        uint16_t port) {
  auto publisher = ChildProcess::start({"avahi-publish", "-s", name, type, std::to_string(port)},
                                       {{"DBUS_SYSTEM_BUS_ADDRESS", publishBus_}});
  if (!publisher || !publisher->waitForOutput("Established under name", kStartTimeout)) {
    return "avahi-publish did not establish " + name + ": " +
           (publisher ? publisher->output() : "no process");
  }
  publishers_.push_back(std::move(publisher));
  return "";
}

}  // namespace zlm::test
