#include "Other/ZLMLogger.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMLogContext.h"
#include "Security/ZLMSecurity.h"
#include "Utilities/ZLMDefaults.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

// Indexed by the numeric level; recordText checks for 0 to 4 before indexing, so a change in the
// number of names must change that check too.
constexpr const char* kLevelNames[] = {"VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR"};
constexpr const char* kNull = "(null)";

// Set while this thread writes a record, so a record logged from inside that work is dropped
// instead of recursing into the logger (and its lock) again.
thread_local bool tlWritingRecord = false;

// The destructor clears the flag instead of restoring an earlier value, so guards must not nest on
// one thread; logType returns before making a second one. Being a destructor, it also clears the
// flag when formatting or encrypting throws.
class RecordGuard {
 public:
  RecordGuard() { tlWritingRecord = true; }
  ~RecordGuard() { tlWritingRecord = false; }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
};

// A view into `v`, which must outlive it.
std::string_view orNull(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view(kNull);
}

// Each piece of a record goes straight into one buffer on the stack, its formats parsed at
// compile time; the text is copied out once.
using Buffer = fmt::basic_memory_buffer<char, 1024>;
using Out = fmt::appender;

void appendTwoDigits(Buffer& buffer, unsigned value) {
  const char digits[2] = {static_cast<char>('0' + value / 10 % 10),
                          static_cast<char>('0' + value % 10)};
  buffer.append(digits, digits + 2);
}

// "yyyy-MM-dd HH:mm:ss,SSS" in MST, taken as a fixed seven hours behind UTC. Calendar arithmetic
// rather than gmtime_r, which takes the C library's time-zone lock for every record.
void appendRecordTime(Buffer& buffer, platform::WallTime now) {
  using namespace std::chrono;
  const auto mst = floor<milliseconds>(now) - hours(7);
  const auto day = floor<days>(mst);
  const year_month_day date{day};
  const hh_mm_ss time{mst - day};
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    appendTwoDigits(buffer, static_cast<unsigned>(year / 100));
    appendTwoDigits(buffer, static_cast<unsigned>(year % 100));
  } else {
    fmt::format_to(Out(buffer), FMT_COMPILE("{:04}"), year);
  }
  buffer.push_back('-');
  appendTwoDigits(buffer, static_cast<unsigned>(date.month()));
  buffer.push_back('-');
  appendTwoDigits(buffer, static_cast<unsigned>(date.day()));
  buffer.push_back(' ');
  appendTwoDigits(buffer, static_cast<unsigned>(time.hours().count()));
  buffer.push_back(':');
  appendTwoDigits(buffer, static_cast<unsigned>(time.minutes().count()));
  buffer.push_back(':');
  appendTwoDigits(buffer, static_cast<unsigned>(time.seconds().count()));
  buffer.push_back(',');
  const auto millis = static_cast<unsigned>(time.subseconds().count());
  buffer.push_back(static_cast<char>('0' + millis / 100));
  appendTwoDigits(buffer, millis % 100);
}

// The version header of the records: the same text for as long as the deployment, the host's
// bundle and the device stay the same objects giving the same answers, which is most of a
// process's life. Rebuilt when any of them changes, so a record never carries stale values;
// the objects are held so that a new one cannot take a freed one's address.
class VersionHeader {
 public:
  void appendTo(Buffer& buffer) {
    auto& env = platform::Environment::shared();
    auto deployment = env.sharedDeployment();
    auto host = env.sharedHostBundle();
    auto device = env.device();
    std::string model = device->modelIdentifier();
    std::string systemVersion = device->systemVersion();
    std::lock_guard lock(mutex_);
    if (deployment != deployment_ || host != host_ || device != device_ || model != model_ ||
        systemVersion != systemVersion_ || text_.empty()) {
      Buffer text;
      fmt::format_to(
          Out(text),
          FMT_COMPILE("sdk_version=\"{}\" sdk_build=\"{}\"  hosting_app_version=\"{}\" "
                      "hosting_app_build=\"{}\" "
                      "hosting_app_name=\"{}\" bundle_identifier=\"{}\" api_version=\"{}\" "
                      "os_version=\"{}\" device=\"{}\" raw_device=\"{}\""),
          deployment->sdkVersion, deployment->sdkBuild, orNull(host->shortVersion),
          orNull(host->version), orNull(host->displayName ? host->displayName : host->name),
          orNull(host->identifier), "16.0", systemVersion,
          ZLMHelperFunctions::platformNiceString(model), model);
      text_.assign(text.data(), text.size());
      deployment_ = std::move(deployment);
      host_ = std::move(host);
      device_ = std::move(device);
      model_ = std::move(model);
      systemVersion_ = std::move(systemVersion);
    }
    buffer.append(text_.data(), text_.data() + text_.size());
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Deployment> deployment_;      // guarded by mutex_
  std::shared_ptr<const platform::HostBundle> host_;  // guarded by mutex_
  std::shared_ptr<platform::DeviceProvider> device_;  // guarded by mutex_
  std::string model_;                                 // guarded by mutex_
  std::string systemVersion_;                         // guarded by mutex_
  std::string text_;                                  // guarded by mutex_
};

VersionHeader& versionHeader() {
  static VersionHeader* const header = new VersionHeader();  // never destroyed, like the logger
  return *header;
}

// The plaintext of one record, appended to `buffer`.
void appendRecordText(Buffer& buffer, int32_t level, std::string_view args, const LogSender& sender,
                      std::string_view msg) {
  const std::string_view thread = sender.mainThread ? "MainThread" : "BackgroundThread_";
  const std::string_view threadName = sender.mainThread ? std::string_view() : sender.threadName;
  const char* levelName = level >= 0 && level <= 4 ? kLevelNames[level] : kNull;
  buffer.append(std::string_view("[ZLMC] "));
  appendRecordTime(buffer, platform::Environment::shared().clock()->wallNow());
  ZLMLogContext::shared().withValues([&](const std::optional<std::string>& appId,
                                         const std::optional<std::string>& sessionId,
                                         const std::optional<std::string>& fingerprint) {
    const std::string_view fp =
        fingerprint && !fingerprint->empty() ? std::string_view(*fingerprint) : "Empty";
    fmt::format_to(Out(buffer),
                   FMT_COMPILE(" thread=\"{}{}\" device_fp=\"{}\" log_level=\"{}\" "
                               "app_id=\"{}\" auth_session_id=\"{}\" component=\"{}.{}.{} "),
                   thread, threadName, fp, levelName, orNull(appId),
                   sessionId ? std::string_view(*sessionId) : std::string_view(), "iOS",
                   sender.className, sender.line);
  });
  versionHeader().appendTo(buffer);
  fmt::format_to(Out(buffer), FMT_COMPILE(" {} args: \"{}\"\n"), msg, args);
}

// Characters of a platform value that may go into a file name; everything else becomes "_",
// so no value can add a folder, climb out of one or break a line.
std::string fileNamePart(const std::string& value) {
  std::string out;
  // The unsigned type matters: std::isalnum has undefined behaviour for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (unsigned char c : value) {
    const bool safe = std::isalnum(c) || c == '.' || c == ',' || c == '-' || c == '(' || c == ')';
    out += safe ? static_cast<char>(c) : '_';
  }
  // Each pass breaks one pair of dots, so the loop ends: "...." becomes "._.." and then "._._".
  // Single dots, as in a version number, stay.
  for (size_t at; (at = out.find("..")) != std::string::npos;) out[at + 1] = '_';
  return out;
}

// A missing flag, or one that is neither boolean nor number, counts as not disabled.
bool appDisabled() {
  const auto flag = ZLMDefaults::isAppDisabled();
  if (!flag) return false;
  if (flag->is_boolean()) return flag->get<bool>();
  if (flag->is_number()) return flag->get<double>() != 0;
  return false;
}

}  // namespace

LogSender LogSender::current(int64_t line, std::string_view className) {
  return LogSender{platform::isMainThread(), platform::currentThreadName(), line, className};
}

ZLMLogger& ZLMLogger::sharedInstance() {
  // The static pointer is initialised once even when threads race here, and since the object is
  // never deleted, code running during process exit can still log.
  static ZLMLogger* const logger = new ZLMLogger();
  return *logger;
}

ZLMLogger::ZLMLogger() {
  std::lock_guard lock(mutex_);
  // A file that does not open now is tried again by the first record, which reports it.
  files_.initTheRightLogFile();
}

std::string ZLMLogger::message(const std::string& method, int64_t line,
                               const std::string& description) {
  return fmt::format(FMT_COMPILE("method={} Line={} description={}"), method, line, description);
}

void ZLMLogger::write(int32_t level, const char* className, const char* function, int64_t line,
                      const std::string& args, const std::string& description) {
  if (level < ZLMLogLevelInfo || tlWritingRecord) return;
  // The text of message(className + "::" + function, line, description), made in place.
  Buffer msg;
  fmt::format_to(Out(msg), FMT_COMPILE("method={}::{} Line={} description={}"), className, function,
                 line, description);
  sharedInstance().logType(level, args, LogSender::current(line, className),
                           std::string_view(msg.data(), msg.size()));
}

void ZLMLogger::logType(int32_t level, std::string_view args, const LogSender& sender,
                        std::string_view msg) {
  if (level < ZLMLogLevelInfo || level > ZLMLogLevelError || tlWritingRecord) return;
  RecordGuard guard;
  std::string failure;  // why this record was lost; told to the console once the lock is gone
  try {
    // Formatting and encrypting need no lock; only the file work is serialised.
    Buffer text;
    appendRecordText(text, level, args, sender, msg);
    std::string line = ZLMSecurity::aesEncryptLogs(std::string_view(text.data(), text.size()));
    if (line.empty()) return;
    line += '\n';
    std::lock_guard lock(mutex_);
    files_.appendRecord(line, &failure);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    platform::Environment::shared().console()->print(fmt::format("Zelmor Exception: {}", failure));
  }
}

std::string ZLMLogger::lastLogId() const {
  std::lock_guard lock(mutex_);
  return lastLogId_;
}

void ZLMLogger::setLastLogId(std::string logId) {
  std::lock_guard lock(mutex_);
  lastLogId_ = std::move(logId);
}

std::optional<std::filesystem::path> ZLMLogger::currentFilePath() const {
  std::lock_guard lock(mutex_);
  return files_.currentFilePath();
}

std::filesystem::path ZLMLogger::logFolder() {
  return ZLMLogFiles::logFolder();
}

std::string ZLMLogger::generateFileName() {
  auto& env = platform::Environment::shared();
  const auto deployment = env.deployment();
  auto fingerprint = ZLMLogContext::shared().localDeviceFp();
  if (!fingerprint || fingerprint->empty()) fingerprint = "Empty";
  const std::time_t now = std::chrono::system_clock::to_time_t(env.clock()->wallNow());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp is in local time, unlike the fixed offset of the records, and has two digits per
  // field: a tm_year of 125 gives 25.
  return fmt::format(
      "iOS_{}_{}_{}_{}_{:02}{:02}{:02}{:02}{:02}{:02}", fileNamePart(env.device()->systemVersion()),
      fileNamePart(ZLMHelperFunctions::platformRawString()),
      fileNamePart(fmt::format("{}({})", deployment.sdkVersion, deployment.sdkBuild)),
      fileNamePart(*fingerprint), tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
      tm.tm_min, tm.tm_sec);
}

void ZLMLogger::getLogsDataWithCompletion(
    const std::function<void(std::optional<std::vector<uint8_t>>)>& completion,
    LogGathering* taken) {
  const std::string name = generateFileName();
  auto& logger = sharedInstance();
  // Declared outside the locked block so that decrypting and the completion run unlocked; the
  // completion may therefore call the erase methods without deadlock.
  std::optional<std::vector<std::string>> lines;
  {
    // Under the record lock the copies hold whole records only.
    std::lock_guard lock(logger.mutex_);
    LogGathering gathering;
    lines = logger.files_.gather(name, &gathering);
    // Must come before the next line, which moves the gathering away.
    if (taken) *taken = gathering;
    // Finding nothing also forgets the previous gathering, so eraseGatheredLogs() then removes
    // nothing.
    logger.lastGathering_ = lines ? std::optional(std::move(gathering)) : std::nullopt;
  }
  if (!lines) {
    completion(std::nullopt);
    return;
  }
  // When files exist but no line yields text, the completion receives an empty vector, not none.
  const std::string text = decryptArrayOfLogs(*lines);
  completion(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string ZLMLogger::decryptArrayOfLogs(const std::vector<std::string>& lines) {
  // Read once, so one setting applies to the whole batch.
  const bool onlyErrors = appDisabled();
  std::string text;
  for (const auto& line : lines) {
    // Base64 text comes in groups of four characters, so a shorter line cannot hold a record.
    if (line.size() <= 3) continue;
    const auto plain = ZLMSecurity::aesDecryptLogs(line);
    // A line that does not decrypt is skipped alone, and the records around it are kept.
    if (!plain) continue;
    // Matches the exact text recordText writes for the level; a change to that format must be made
    // here too.
    if (onlyErrors && plain->find("log_level=\"ERROR\"") == std::string::npos) continue;
    text += '\n';
    text += *plain;
  }
  return text;
}

void ZLMLogger::eraseLogs() {
  std::lock_guard lock(mutex_);
  files_.eraseLogs();
  lastGathering_.reset();
}

void ZLMLogger::eraseGatheredLogs() {
  std::lock_guard lock(mutex_);
  if (lastGathering_) files_.eraseGathered(*lastGathering_);
  // Makes the erase one-shot: a second call does nothing until something is gathered again.
  lastGathering_.reset();
}

// Leaves lastGathering_ untouched, since the gathering passed in may be a different one.
void ZLMLogger::eraseGatheredLogs(const LogGathering& gathering) {
  std::lock_guard lock(mutex_);
  files_.eraseGathered(gathering);
}

void ZLMLogger::stashLogs(const std::vector<std::string>& logs) {
  std::lock_guard lock(mutex_);
  logsWaitingForServer_.insert(logsWaitingForServer_.end(), logs.begin(), logs.end());
}

void ZLMLogger::deleteWaitingLogs() {
  std::lock_guard lock(mutex_);
  logsWaitingForServer_.clear();
}

void ZLMLogger::sendWaitingLogs() {
  deleteWaitingLogs();
}

std::vector<std::string> ZLMLogger::logsWaitingForServer() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made while the lock is held, so the caller's list is unaffected by later
  // changes.
  return logsWaitingForServer_;
}

}  // namespace zlm
