/*
 * Builds the value for one neighbour by moving the three texts in.
 */
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMWifiDevice.h"

namespace zlm {

ZLMWifiDevice::ZLMWifiDevice(std::string name, std::string ipAddress, std::string mac)
    : name_(std::move(name)), ip_(std::move(ipAddress)), mac_(std::move(mac)) {}

}  // namespace zlm
