// A service that a Bonjour browse resolved: its name and the IPv4 addresses it resolved to, as
// dotted quads in the order the platform gave them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zlm {

class ZLMBonjourDevice {
 public:
  explicit ZLMBonjourDevice(std::string name = "", std::vector<std::string> ips = {});

  const std::string& name() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  const std::vector<std::string>& ips() const { return ips_; }
  std::vector<std::string>& ips() { return ips_; }
  void setIps(std::vector<std::string> v) { ips_ = std::move(v); }

  bool operator==(const ZLMBonjourDevice&) const = default;

 private:
  std::string name_;
  std::vector<std::string> ips_;
};

}  // namespace zlm
