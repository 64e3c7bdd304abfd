// The integration tests' handle on the local service (tests/service): the deployment it wrote
// and a client of its control channel (plain HTTP and JSON on 127.0.0.1; tests/service/README.md
// gives the JSON of every call).
//
// The ctest fixture "zelmor_service" starts the service and names its deployment file in the
// environment variable ZELMOR_SERVICE_DEPLOYMENT (zelmor_service_tests() in
// tests/service/CMakeLists.txt sets both up for a test target).
//
// Every control call is one blocking HTTP exchange made on the caller's thread; calls are safe
// from any thread. A call fails with an error in "LocalServiceErrorDomain" whose
// "NSLocalizedDescription" holds the curl failure or the service's "error" text; its code is the
// HTTP status (-1 when there was no answer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/Deployment.h"
#include "zelmor/ZLMError.h"

namespace zlm::test {

class LocalService {
 public:
  using Json = nlohmann::ordered_json;

  // The service named by ZELMOR_SERVICE_DEPLOYMENT. Fails when the variable is unset or the file
  // is unreadable, not JSON, or lacks what the service always writes.
  static Result<LocalService> fromEnvironment();
  static Result<LocalService> fromFile(const std::filesystem::path& deploymentFile);

  // The library's part of the file, read with Deployment::fromJson.
  const Deployment& deployment() const { return deployment_; }
  // The whole file, for the keys this class has no accessor for.
  const Json& document() const { return document_; }
  // The PEM file of the test CA that issued every leaf but "untrusted", and of the other CA.
  const std::string& caFile() const { return caFile_; }
  const std::string& untrustedCaFile() const { return untrustedCaFile_; }
  // The base URL of a listener: "primary", "backup", "unpinned", "wronghost", "untrusted" or
  // "expired"; "" for any other name.
  std::string endpoint(std::string_view name) const;
  // The Base64 SubjectPublicKeyInfo of the key that signs every answer.
  const std::string& serviceKey() const { return serviceKey_; }

  // Queues one script entry, or several as {"scripts": [...]}. Gives {"queued", "pending"}.
  Result<Json> script(const Json& entry) const;
  // The recorded exchanges from index `since` on, oldest first: the "exchanges" array.
  Result<Json> exchanges(int64_t since = 0) const;
  // Forgets exchanges, scripts, devices and pushes.
  Result<Json> reset() const;
  // Creates or changes a device record ("fingerprint" required; "publicKey", "psid", "counter",
  // "deviceId" set, a null clears; "remove": true deletes). Gives the record, null when removed.
  Result<Json> setDevice(const Json& record) const;
  // Every device record: the "devices" array.
  Result<Json> devices() const;
  // Queues a push for the host. Gives {"seq": n}.
  Result<Json> push(const Json& payload) const;
  // The pushes with a sequence number above `since`: {"pushes": [...], "last": n}.
  Result<Json> pushes(int64_t since = 0) const;

  // Any other control call ("GET" or "POST" of `path`, which may carry a query), with a JSON
  // body or none. Gives the answer document; an HTTP status other than 200 is an error.
  Result<Json> control(const std::string& method, const std::string& path,
                       const std::optional<Json>& body = std::nullopt) const {
    return call(method.c_str(), path, body ? &*body : nullptr);
  }

  // A header of a recorded exchange or of its "answer", by name in any case; none when absent.
  static std::optional<std::string> header(const Json& exchangeOrAnswer, std::string_view name);
  // The raw bytes of a recorded exchange's or answer's body (its "bodyBase64").
  static std::vector<uint8_t> body(const Json& exchangeOrAnswer);

 private:
  LocalService() = default;
  Result<Json> call(const char* method, const std::string& path, const Json* body) const;
  Result<Json> member(Result<Json> answer, const char* key) const;

  Json document_;
  Deployment deployment_;
  std::string caFile_;
  std::string untrustedCaFile_;
  std::string serviceKey_;
  std::string control_;
};

}  // namespace zlm::test
