#include "base/json_call.h"

#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace bv {
namespace {

// Builds a call's value; objects deep enough keep a key given twice as two members.
class CallBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit CallBuilder(std::size_t record_depth) : record_depth_(record_depth) {}
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    Json& object = *open_.back();
    if (open_.size() - 1 >= record_depth_) {
      // The map's own insert would merge the key; its vector keeps both.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
      members.emplace_back(std::move(k), nullptr);
      member_ = &members.back().second;
    } else {
      member_ = &object[k];
    }
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override { throw ex; }

 private:
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }

  std::size_t record_depth_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
};

}  // namespace

Json parse_call_json(std::string_view text, std::size_t record_depth) {
  CallBuilder builder(record_depth);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder.root);
}

void refuse_duplicate_fields(const Json& object) {
  if (!object.is_object()) return;
  std::unordered_set<std::string_view> seen;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!seen.insert(it.key()).second) fail("duplicate field `{}`", it.key());
  }
}

}  // namespace bv
