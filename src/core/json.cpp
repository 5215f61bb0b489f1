#include "core/json.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/text.h"

namespace quillmor::core {
namespace {

// Parser messages quote the token read last, which may be a whole string of
// any length: keep the start only.
std::string bounded_message(std::string_view message) { return cut_text(message, 300); }

// Builds the document itself so that a repeated member name is seen at the
// moment its key is read, while the object it belongs to is at hand. The
// stack of open containers lives on the heap, so deep nesting cannot
// overflow the call stack.
class StrictBuilder {
 public:
  StrictBuilder(bool reject_duplicates, std::size_t max_depth)
      : reject_duplicates_(reject_duplicates), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (skipping_ > 0) return true;
    // The names on the way to a too-deep container are reported; only the
    // first two levels are kept, so long documents pay nothing for it.
    if (open_.size() <= kPathLevels) names_[open_.size() - 1] = name;
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.emplace(std::move(name), nullptr);
    if (!inserted && reject_duplicates_) {
      error_ = "duplicate member " + to_compact_json(Json(it->first));
      return false;
    }
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = bounded_message(e.what());
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }
  const std::optional<std::vector<std::string>>& too_deep() const { return too_deep_; }

 private:
  // Stores `value` where the parser is: the root, the next array element, or
  // the member whose key was just read. Returns where it went.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool put(Json&& value) {
    if (skipping_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= max_depth_) {
      if (!too_deep_) too_deep_ = path();
      place(nullptr);
      skipping_ = 1;
      return true;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipping_ > 0) --skipping_;
    else open_.pop_back();
    return true;
  }

  // Where the parser is: for each open container of the first levels, the
  // member being read or the index of the next element.
  std::vector<std::string> path() const {
    std::vector<std::string> out;
    for (std::size_t level = 0; level < open_.size() && level < kPathLevels; ++level) {
      const Json& container = *open_[level];
      // An array's open element is its last one; at the deepest level the
      // element about to be placed comes next.
      bool deepest = level + 1 == open_.size();
      out.push_back(container.is_array() ? std::to_string(container.size() - (deepest ? 0 : 1)) : names_[level]);
    }
    return out;
  }

  static constexpr std::size_t kPathLevels = 2;

  bool reject_duplicates_;
  std::size_t max_depth_;
  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string names_[kPathLevels];
  std::size_t skipping_ = 0;  // depth inside a container that is not built
  std::optional<std::vector<std::string>> too_deep_;
  std::string error_;
};

std::expected<BoundedJson, std::string> parse(std::string_view text, std::size_t max_depth, StrictJson options) {
  StrictBuilder builder(options.reject_duplicate_members, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         options.reject_trailing_text);
  } catch (const std::exception& e) {
    return std::unexpected(bounded_message(e.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return BoundedJson{builder.take_root(), builder.too_deep()};
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, StrictJson options) {
  auto parsed = parse(text, options.max_depth, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->too_deep)
    return std::unexpected("the value is nested deeper than " + std::to_string(options.max_depth) + " levels");
  return std::move(parsed->value);
}

std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text, std::size_t max_depth,
                                                           StrictJson options) {
  return parse(text, max_depth, options);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillmor::core
