#pragma once
// The name a downloaded file is saved under in a picked folder, decided once
// the answer's headers are known: the server's own name from its
// Content-Disposition, else the name the page asked for, with an extension
// from the content type when the name has none. Every name passes through
// `sanitize_download_name`, so it never leaves the folder.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::net {

// The most bytes a file name may take on the file systems the program
// writes to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The last component of `text` (after "/" or "\\"), its first 120 characters
// with everything but ASCII letters, digits, "-", "." and "_" made "_", and
// leading dots removed; "download" when nothing is left. So a download name
// holds no bidirectional control and fits in kMaxFileNameBytes.
std::string sanitize_download_name(std::string_view text);

// Whether `c` changes the direction in which the text around it is shown
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): a name
// "\u202Etxt.exe" shows as "exe.txt".
bool is_bidi_control(char32_t c);

// UTF-8 `text` with each bidirectional control made "_", as a download
// name has it; names that keep other characters than a download name's
// (those written into picked folders) are shown the same way.
std::string replace_bidi_controls(std::string_view text);

// The file name a Content-Disposition value gives: the RFC 5987 "filename*"
// parameter (UTF-8 or ISO-8859-1, percent-encoded) before "filename" (a token
// or a quoted string). Raw and unsanitised; none when it names nothing.
std::optional<std::string> content_disposition_file_name(std::string_view value);

// The extension (without its dot) that a content type stands for, such as
// "geojson" for "application/geo+json; charset=utf-8"; empty when unknown.
std::string_view extension_for_content_type(std::string_view content_type);

// The sanitised name for a download: `content_disposition`'s name when it
// leaves a name after sanitising, else `asked` (the page's `fileName`,
// "download" when empty); ".ext" from `content_type` is added to a name
// without an extension.
std::string response_download_name(std::optional<std::string_view> content_disposition, std::string_view asked,
                                   std::optional<std::string_view> content_type);

}  // namespace quillmor::net
