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
class DepthCheck : public nlohmann::json_sax<Json> {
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

 protected:
  bool enter() {
    if (++depth_ <= ZLMJsonParser::kMaxDepth) return true;
    why_ = fmt::format("JSON nested deeper than {} levels", ZLMJsonParser::kMaxDepth);
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

 private:
  size_t depth_ = 0;
  std::string why_;
};

// Builds the value in the same pass, with the same limit, and reads one member of the top-level
// object into wiping memory instead. The containers still open are the last members of their
// parents, which take no other member while one is open, so their addresses hold.
class SecretReader final : public DepthCheck {
 public:
  explicit SecretReader(ZLMJsonParser::SecretMember& secret) : secret_(secret) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override {
    if (!secretNext_) return add(v);
    secret_.value = SecretBytes(v);
    detail::wipeBytes(v.data(), v.size());
    return add(std::string(secret_.placeholder));
  }
  bool binary(binary_t& v) override { return add(Json::binary(v)); }
  bool start_object(std::size_t) override { return enter() && open(Json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    secretNext_ = open_.size() == 1 && k == secret_.key;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return enter() && open(Json::array()); }
  bool end_array() override { return close(); }

  Json& value() { return root_; }

 private:
  Json* place(Json&& v) {
    secretNext_ = false;
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& member = parent[key_];
    member = std::move(v);
    return &member;
  }
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return leave();
  }

  ZLMJsonParser::SecretMember& secret_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  bool secretNext_ = false;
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

std::optional<nlohmann::ordered_json> ZLMJsonParser::parse(std::string_view text,
                                                           SecretMember& secret, std::string* why) {
  secret.value.reset();
  SecretReader reader(secret);
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    secret.value.reset();
    if (why != nullptr) *why = reader.why();
    return std::nullopt;
  }
  return std::move(reader.value());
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
