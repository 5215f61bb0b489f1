#pragma once
// Local paths of "file:" URLs, parsed the way URL parsers do (dot segments
// resolved, percent escapes decoded, "localhost" as no host).
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::core {

// The local path of a file URL with no host or host "localhost"; none for
// any other URL.
std::optional<std::string> local_path_of_file_url(std::string_view url);
// A "file://" argument (any letter case) as a local path; anything else unchanged.
std::string path_from_file_url(std::string_view argument);

}  // namespace quillmor::core
