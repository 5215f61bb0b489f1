#include "cloud/aws_ini.h"

#include "cloud/aws_file_read.h"
#include "core/text.h"

namespace quillmor::cloud {


const AwsIniSection* AwsIniFile::section(const std::string& name) const {
  auto found = sections.find(name);
  return found == sections.end() ? nullptr : &found->second;
}

std::expected<AwsIniFile, AwsIniSyntaxError> parse_aws_ini_text(std::string_view text) {
  AwsIniFile file;
  AwsIniSection* current = nullptr;
  bool nested = false;
  std::size_t start = 0;
  for (std::size_t line = 1; start <= text.size(); ++line) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;

    // The line without white space at either end (a carriage return goes too).
    std::string_view trimmed = core::trim_white_space(raw);
    if (trimmed.empty()) continue;
    if (trimmed.front() == '#' || trimmed.front() == ';') continue;
    if (trimmed.front() == '[') {
      // The name ends at the last "]"; text after it (a comment) is not part
      // of it, as the AWS tools read headers. Without a "]" the lines that
      // follow would land in the section before: the file is refused.
      auto close = trimmed.rfind(']');
      if (close == std::string_view::npos) return std::unexpected(AwsIniSyntaxError{line});
      std::string name(core::trim_white_space(trimmed.substr(1, close - 1)));
      current = &file.sections[name];
      nested = false;
      continue;
    }
    if (nested && (raw.front() == ' ' || raw.front() == '\t')) continue;
    if (!current) continue;
    auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(core::trim_white_space(trimmed.substr(0, equals)));
    std::string value(core::trim_white_space(trimmed.substr(equals + 1)));
    if (value.empty()) {
      nested = true;
      continue;
    }
    (*current)[key] = std::move(value);
    nested = false;
  }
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
