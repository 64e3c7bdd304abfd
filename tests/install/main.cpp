// A host that starts the library through its public headers alone: it keeps the library's files
// in a folder of its own, initialises it and asks for the device payload. Exit code 0 when the
// library answers as an unpaired device does.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "zelmor/Platform.h"
#include "zelmor/Zelmor.h"

int main() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zelmor-consumer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot make a scratch folder" << std::endl;
    return 2;
  }
  const std::filesystem::path scratch = pattern;
  zlm::platform::Environment::shared().setStorageRoots(
      {scratch / "keychain", scratch / "container"});

  zlm::Zelmor::initWithAppID("consumer-app", zlm::ZLMMfaTypeDisablePush);
  const bool active = zlm::Zelmor::isDeviceActive();
  const auto payload = zlm::Zelmor::generatePayload();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);

  if (active) {
    std::cerr << "a fresh device counts as paired" << std::endl;
    return 1;
  }
  if (!payload.value || payload.value->empty()) {
    std::cerr << "no device payload: " << (payload.error ? payload.error->description() : "")
              << std::endl;
    return 1;
  }
  std::cout << "zelmor started; device payload of " << payload.value->size() << " characters"
            << std::endl;
  return EXIT_SUCCESS;
}
