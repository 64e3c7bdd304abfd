// The log upload's archive, read by two peers that share no code with libzip's writer: Python's
// zipfile and `unzip -t`.
#include "Communication/ZLMZipArchive.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Json = nlohmann::json;

// What Python's zipfile finds in the archive at `path`: every entry with its method, flags and
// content (hex), and the archive's comment.
constexpr char kInspect[] = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    entries = [{"name": i.filename, "method": i.compress_type, "flags": i.flag_bits,
                "size": i.file_size, "content": z.read(i).hex()} for i in z.infolist()]
    print(json.dumps({"entries": entries, "comment": z.comment.hex(), "bad": z.testzip()}))
)";

std::string randomBytes(size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(ZLMZipArchive, OneDeflatedEntryThatPythonAndUnzipRead) {
  struct Case {
    const char* what;
    std::string data;
  };
  std::string records;
  for (int i = 0; i < 5000; ++i) {
    records += "\n[ZLMC] 2024-01-01 00:00:00,000 thread=\"MainThread\" log_level=\"INFO\" record " +
               std::to_string(i) + "\n";
  }
  const Case cases[] = {
      {"no log text", ""},
      {"one short record", "\n[ZLMC] one\n"},
      {"many records", records},
      {"bytes that do not compress", randomBytes(64 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "iOS_12_x86_64_1.0.0(1)_Empty_240101000000_123456789.acl";
    const auto archive =
        ZLMZipArchive::archiveWithEntry(name, std::vector<uint8_t>(c.data.begin(), c.data.end()));
    ASSERT_TRUE(archive);
    // The body starts with the local file header itself.
    ASSERT_GE(archive->size(), 4u);
    EXPECT_EQ(std::string(archive->begin(), archive->begin() + 4), "PK\x03\x04");

    test::TempDir dir;
    const auto file =
        test::writeFile(dir.path(), "upload.zip", std::string(archive->begin(), archive->end()));
    const auto script = test::writeFile(dir.path(), "inspect.py", kInspect);
    const Json found = Json::parse(
        test::run("/usr/bin/python3 " + test::quoted(script) + " " + test::quoted(file)));
    ASSERT_EQ(found["entries"].size(), 1u) << found.dump();
    const Json& entry = found["entries"][0];
    EXPECT_EQ(entry["name"], name);
    EXPECT_EQ(entry["method"], 8);                // deflate
    EXPECT_EQ(entry["flags"].get<int>() & 1, 0);  // not encrypted
    EXPECT_EQ(entry["size"], c.data.size());
    EXPECT_EQ(entry["content"], test::toHex(std::vector<uint8_t>(c.data.begin(), c.data.end())));
    EXPECT_EQ(found["comment"], "");
    EXPECT_TRUE(found["bad"].is_null());

    const std::string tested = test::run("unzip -t " + test::quoted(file));
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  }
}

}  // namespace
}  // namespace zlm
