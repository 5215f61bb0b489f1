#pragma once
// The small INI reader of the AWS config and shared credentials files, the
// two text files the AWS command-line tool also reads and writes. A missing,
// unreadable or non-UTF-8 file reads as empty, and lines that fit no rule are
// skipped; only a header without its "]" makes the file refused.
//
// Rules, as the AWS tools read them: lines end at "\n", "\r\n" or "\r";
// lines whose first visible character is "#" or ";" are comments; after a
// key line, every line indented deeper than it continues its value (joined
// with line feeds, blank lines inside kept), whatever it looks like, even
// "[b]";
// otherwise "[name]" opens (or reopens) the section named exactly as written
// inside the brackets (" a " is not "a"), and text after its last "]" (a
// comment) is ignored; "key = value" stores a trimmed pair in the current
// section; a key with an empty value opens a nested block, which is not
// stored. Values are taken verbatim: no quotes removed, no escapes, and a
// "#" after a value is part of it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmor::cloud {

using AwsIniSection = std::unordered_map<std::string, std::string>;

struct AwsIniFile {
  std::unordered_map<std::string, AwsIniSection> sections;
  // The section names in the order they first appear in the file.
  std::vector<std::string> order;

  const AwsIniSection* section(const std::string& name) const;
};

// A header line without its "]", by its 1-based line number.
struct AwsIniSyntaxError {
  std::size_t line;
};

std::expected<AwsIniFile, AwsIniSyntaxError> parse_aws_ini_text(std::string_view text);
// The text of the file at `path`; the error names the file and the line,
// never the line's text.
std::expected<AwsIniFile, std::string> parse_aws_ini_file_text(const std::filesystem::path& path,
                                                               std::string_view text);
// The file read and parsed; missing, unreadable or not UTF-8, it reads as empty.
std::expected<AwsIniFile, std::string> parse_aws_ini(const std::filesystem::path& path);

// The value of `key` in `section` (never empty when present).
std::optional<std::string> ini_value(const AwsIniSection* section, const std::string& key);

}  // namespace quillmor::cloud
