/*
 * Matches glob patterns by recursive backtracking over positions in the pattern and the text.
 * Literals and "?" advance both positions, a class consumes one text character, and a star tries
 * every later split point. may_match_below runs the same matcher in open-ended mode on the folder
 * plus "/".
 */
#include "config/glob_pattern.h"

namespace quillmor::config {

namespace {
// Matches the class starting at pattern[p] == '['; sets `end` past its ']'.
// A '[' without a closing ']' is a literal.
bool class_matches(std::string_view pattern, std::size_t p, char c, std::size_t& end, bool& is_class) {
  std::size_t i = p + 1;
  bool negate = i < pattern.size() && pattern[i] == '!';
  if (negate) ++i;
  std::size_t first = i;
  bool found = false;
  // A "]" right after "[" or "[!" is a member rather than the end: "[]a]" matches "]" or "a".
  while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
    // A range needs something other than "]" after the "-": "[a-c]" matches "b", while in "[a-]"
    // the "-" is a literal.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      if (pattern[i] <= c && c <= pattern[i + 2]) found = true;
      i += 3;
    } else {
      if (pattern[i] == c) found = true;
      ++i;
    }
  }
  // With no closing "]", the caller compares "[" as a literal character.
  if (i >= pattern.size()) {
    is_class = false;
    return false;
  }
  is_class = true;
  end = i + 1;
  return found != negate;
}

// With `open_end`, `text` is only the start of a text: matching succeeds
// once it is used up, since some continuation can match the rest.
bool match_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t, bool open_end) {
  while (p < pattern.size()) {
    if (open_end && t >= text.size()) return true;
    char token = pattern[p];
    if (token == '*') {
      // "**" may cross "/", and a longer run of stars counts as one star.
      bool any_depth = p + 1 < pattern.size() && pattern[p + 1] == '*';
      std::size_t rest = p + (any_depth ? 2 : 1);
      while (rest < pattern.size() && pattern[rest] == '*') ++rest;
      for (std::size_t k = t;; ++k) {
        if (match_from(pattern, rest, text, k, open_end)) return true;
        if (k >= text.size() || (!any_depth && text[k] == '/')) return false;
      }
    }
    if (t >= text.size()) return false;
    if (token == '?') {
      if (text[t] == '/') return false;
      ++p, ++t;
      continue;
    }
    if (token == '[') {
      std::size_t end = 0;
      bool is_class = false;
      bool hit = class_matches(pattern, p, text[t], end, is_class);
      if (is_class) {
        // A class never matches "/", even when negated.
        if (!hit || text[t] == '/') return false;
        p = end, ++t;
        continue;
      }
    }
    if (token != text[t]) return false;
    ++p, ++t;
  }
  return t == text.size();
}
}  // namespace

bool GlobPattern::matches(std::string_view text) const { return match_from(pattern_, 0, text, 0, false); }

bool GlobPattern::may_match_below(std::string_view folder) const {
  std::string start(folder);
  if (!start.ends_with('/')) start += '/';
  return match_from(pattern_, 0, start, 0, true);
}

// Wraps each special character in a one-member class: "a*b" gives "a[*]b", and "]" gives "[]]".
std::string GlobPattern::escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillmor::config
