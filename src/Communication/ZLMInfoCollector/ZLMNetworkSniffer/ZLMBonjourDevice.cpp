/*
 * Builds the value for one resolved service by moving its arguments in.
 */
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMBonjourDevice.h"

namespace zlm {

ZLMBonjourDevice::ZLMBonjourDevice(std::string name, std::vector<std::string> ips)
    : name_(std::move(name)), ips_(std::move(ips)) {}

}  // namespace zlm
