#include "core/json.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/text.h"

namespace quillmor::core {
namespace {

// The token names the parser puts after "; expected ": a fixed list, so a
// message that ends with one of them got it from the parser, not the input.
constexpr std::string_view kTokenNames[] = {
    "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
    "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
    "unknown token"};

// Line and column (from 1, in bytes) of the byte the parser stopped after;
// `position` may lie one past the end (the end of input was read).
std::string position_text(std::string_view text, std::size_t position) {
  std::string_view read = text.substr(0, std::min(position, text.size()));
  std::size_t lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  auto line_start = read.rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? position : position - line_start - 1;
  return "line " + std::to_string(lines + 1) + ", column " + std::to_string(column);
}

// The parser's reason without what it read: its messages quote the token
// read last ("; last read: '...'"), which may be part of a secret, so that
// piece is dropped and only a token name it expected is kept.
std::string reason_text(const nlohmann::detail::exception& e) {
  if (e.id == 406) return "number overflow";
  if (dynamic_cast<const nlohmann::detail::parse_error*>(&e) == nullptr) return "invalid JSON";
  std::string_view message = e.what();
  auto column = message.find(", column ");
  auto start = column == std::string_view::npos ? column : message.find(": ", column);
  if (start == std::string_view::npos) return "invalid JSON";
  message.remove_prefix(start + 2);
  constexpr std::string_view kLastRead = "; last read: '";
  auto quoted = message.find(kLastRead);
  if (quoted == std::string_view::npos) return std::string(message);
  std::string reason(message.substr(0, quoted));
  for (std::string_view name : kTokenNames) {
    std::string expected = "'; expected " + std::string(name);
    if (message.size() - quoted >= kLastRead.size() + expected.size() && message.ends_with(expected)) {
      reason += expected.substr(1);
      break;
    }
  }
  return reason;
}

// Builds the document itself so that a repeated member name is seen at the
// moment its key is read, while the object it belongs to is at hand. The
// stack of open containers lives on the heap, so deep nesting cannot
// overflow the call stack.
class StrictBuilder {
 public:
  StrictBuilder(std::string_view text, bool reject_duplicates, std::size_t max_depth)
      : text_(text), reject_duplicates_(reject_duplicates), max_depth_(max_depth) {}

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
      // A member name is part of the record's layout, not of its values:
      // it is named, cut short.
      error_ = "duplicate member " + cut_text(to_compact_json(Json(it->first)), 100);
      return false;
    }
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = "parse error at " + position_text(text_, position) + ": " + reason_text(e);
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

  std::string_view text_;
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
  StrictBuilder builder(text, options.reject_duplicate_members, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         options.reject_trailing_text);
  } catch (const nlohmann::json::exception&) {
    // Its text may quote the input.
    return std::unexpected(std::string("invalid JSON"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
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
