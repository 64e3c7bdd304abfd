// Log files and their reader: the two rotating files as anything on the device may leave them
// (torn records, foreign lines, lines of another password), a record written after them, the
// gathering for upload with its decryption, and the erase of what was gathered.
//
// The first byte holds switches; the rest is the first file, a NUL and the second file (none
// without it). With the first switch each line of the files is encrypted as a record first, so
// that their texts reach the reader's plaintext side.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Other/ZLMLogFiles.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "support/FuzzHost.h"

namespace {

using namespace zlm::fuzz;
namespace fs = std::filesystem;

constexpr uint8_t kEncryptLines = 0x01;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string encryptLines(const std::string& text) {
  std::string out;
  for (const std::string& line : splitLines(text))
    out += zlm::ZLMSecurity::aesEncryptLogs(line) + "\n";
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The upload text of files read in this order, made apart from the library's reader: "\n" and
// the plaintext of every line that decrypts.
std::string uploadText(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    for (const std::string& line : splitLines(file)) {
      if (line.size() <= 3) continue;
      if (const auto plain = zlm::ZLMSecurity::aesDecryptLogs(line)) text += "\n" + *plain;
    }
  }
  return text;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void logRecord(const std::string& text) {
  zlm::ZLMLogger::sharedInstance().logType(zlm::ZLMLogLevelInfo, "",
                                           zlm::LogSender::current(1, "FuzzTarget"), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  host.paired();
  FuzzInput input(data, size);
  const uint8_t switches = input.takeByte();
  std::vector<std::string> files = {input.takePart()};
  if (std::string_view(reinterpret_cast<const char*>(data), size).find('\0', 1) !=
      std::string_view::npos) {
    files.push_back(input.rest());
  }
  if (switches & kEncryptLines) {
    for (std::string& file : files) file = encryptLines(file);
  }

  zlm::ZLMLogger& logger = zlm::ZLMLogger::sharedInstance();
  logger.eraseLogs();
  const fs::path folder = zlm::ZLMLogger::logFolder();
  writeFile(folder / zlm::ZLMLogFiles::kFileA, files[0]);
  if (files.size() > 1) writeFile(folder / zlm::ZLMLogFiles::kFileB, files[1]);

  // A record written after whatever the files hold stays a record of its own.
  const std::string marker = "fuzz-marker-7d41";
  logRecord(marker);
  std::vector<std::string> onDisk = {readFile(folder / zlm::ZLMLogFiles::kFileA)};
  if (files.size() > 1) onDisk.push_back(readFile(folder / zlm::ZLMLogFiles::kFileB));
  std::optional<std::vector<uint8_t>> gathered;
  zlm::ZLMLogger::getLogsDataWithCompletion(
      [&](std::optional<std::vector<uint8_t>> text) { gathered = std::move(text); });
  check(gathered.has_value(), "files with a record gave nothing to upload");
  const std::string text(gathered->begin(), gathered->end());
  check(occurrences(text, marker) >= 1, "the record written after the files was not gathered");
  // Older file first; which one is older is the file system's business.
  const std::vector<std::string> reversed(onDisk.rbegin(), onDisk.rend());
  check(text == uploadText(onDisk) || text == uploadText(reversed),
        "the upload holds other records than the files' readable lines");

  // The erase takes exactly what was gathered: nothing is left, and the next record is read.
  logger.eraseGatheredLogs();
  check(zlm::test::readLogRecords(folder).empty(), "the erase left gathered records behind");
  logRecord(marker);
  const auto records = zlm::test::readLogRecords(folder);
  check(records.size() == 1 && records[0].find(marker) != std::string::npos,
        "after the erase a record is not read back");
  return 0;
}
