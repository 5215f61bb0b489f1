#include "cloud/aws_ini.h"

#include "cloud/aws_file_read.h"
#include "core/text.h"

namespace quillmor::cloud {

namespace {

// The next line of `text` from `start`, ended by "\n", "\r\n" or a lone "\r"
// (the AWS tools read the files with universal newlines); `start` moves past
// the line's end, or beyond the text after its last line.
std::string_view next_line(std::string_view text, std::size_t& start) {
  auto end = text.find_first_of("\r\n", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  return line;
}

// How many characters of white space begin `line` (its indentation).
std::size_t indentation(std::string_view line, std::string_view trimmed) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size() && line.data() + i < trimmed.data(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++characters;
  return characters;
}

}  // namespace

const AwsIniSection* AwsIniFile::section(const std::string& name) const {
  auto found = sections.find(name);
  return found == sections.end() ? nullptr : &found->second;
}

std::expected<AwsIniFile, AwsIniSyntaxError> parse_aws_ini_text(std::string_view text) {
  AwsIniFile file;
  AwsIniSection* current = nullptr;
  // The last key line of the current section, whose value more indented
  // lines continue; `value` is its stored value (none for a nested block).
  bool in_key = false;
  std::string* value = nullptr;
  std::size_t key_indent = 0;
  std::size_t start = 0;
  for (std::size_t line = 1; start <= text.size(); ++line) {
    std::string_view raw = next_line(text, start);
    std::string_view trimmed = core::trim_white_space(raw);
    if (trimmed.starts_with('#') || trimmed.starts_with(';')) continue;
    if (trimmed.empty()) {
      // A blank line inside a value is part of it (trailing ones are cut).
      if (in_key && value) value->push_back('\n');
      continue;
    }
    std::size_t indent = indentation(raw, trimmed);
    if (in_key && indent > key_indent) {
      // A continuation line: part of the value above, never a header or a
      // key of its own, whatever it looks like.
      if (value) value->append("\n").append(trimmed);
      continue;
    }
    key_indent = indent;
    if (trimmed.front() == '[') {
      // The name is the text up to the last "]", as written: blanks inside
      // the brackets are part of it. Text after the "]" (a comment) is not.
      // Without a "]" the lines that follow would land in the section
      // before: the file is refused.
      auto close = trimmed.rfind(']');
      if (close == std::string_view::npos) return std::unexpected(AwsIniSyntaxError{line});
      std::string name(trimmed.substr(1, close - 1));
      auto [at, added] = file.sections.try_emplace(name);
      if (added) file.order.push_back(std::move(name));
      current = &at->second;
      in_key = false;
      value = nullptr;
      continue;
    }
    if (!current) continue;
    auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(core::trim_white_space(trimmed.substr(0, equals)));
    std::string_view first = core::trim_white_space(trimmed.substr(equals + 1));
    in_key = true;
    // A key without a value opens a nested block: neither it nor its
    // indented lines are stored.
    value = first.empty() ? nullptr : &((*current)[key] = std::string(first));
  }
  // Blank lines at the end of a value are not part of it.
  for (auto& [name, section] : file.sections)
    for (auto& [key, stored] : section) stored.erase(stored.find_last_not_of('\n') + 1);
  return file;
}

std::expected<AwsIniFile, std::string> parse_aws_ini_file_text(const std::filesystem::path& path,
                                                               std::string_view text) {
  auto file = parse_aws_ini_text(text);
  // The line's number only: its text may hold a key.
  if (!file)
    return std::unexpected("The AWS file " + path.string() + " cannot be read: line " + std::to_string(file.error().line) +
                           " opens a section without a closing \"]\".");
  return std::move(*file);
}

std::expected<AwsIniFile, std::string> parse_aws_ini(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (!text || !core::is_valid_utf8(*text)) return AwsIniFile{};
  return parse_aws_ini_file_text(path, *text);
}

std::optional<std::string> ini_value(const AwsIniSection* section, const std::string& key) {
  if (!section) return std::nullopt;
  auto found = section->find(key);
  if (found == section->end()) return std::nullopt;
  return found->second;
}

}  // namespace quillmor::cloud
