#include "Categories/ZLMJsonParser.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

// A first pass that builds nothing: it stops at the first level too many, before the value is
// built (and long before anything recursive touches it).
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    why_ = e.what();
    return false;
  }

  const std::string& why() const { return why_; }

 private:
  bool enter() {
    if (++depth_ <= ZLMJsonParser::kMaxDepth) return true;
    why_ = fmt::format("JSON nested deeper than {} levels", ZLMJsonParser::kMaxDepth);
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  std::string why_;
};

}  // namespace

std::optional<nlohmann::ordered_json> ZLMJsonParser::parse(std::string_view text,
                                                           std::string* why) {
  DepthCheck check;
  if (!Json::sax_parse(text.begin(), text.end(), &check)) {
    if (why != nullptr) *why = check.why();
    return std::nullopt;
  }
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Not reached for text that passed the first pass; kept so that no value is made up.
    if (why != nullptr) *why = "JSON text could not be read";
    return std::nullopt;
  }
  return value;
}

bool ZLMJsonParser::nestsWithin(const Json& value, size_t levels) {
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  // One entry per open object or array: its next member to visit and its end.
  std::vector<std::pair<Json::const_iterator, Json::const_iterator>> open;
  open.reserve(std::min(levels, kMaxDepth));
  open.emplace_back(value.cbegin(), value.cend());
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    const Json& member = *next++;
    if (!member.is_structured()) continue;
    if (open.size() == levels) return false;
    open.emplace_back(member.cbegin(), member.cend());
  }
  return true;
}

}  // namespace zlm
