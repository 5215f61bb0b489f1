#pragma once
// The texts of an HTML page's inline scripts: the content of each <script>
// element without a "src" attribute, in page order. Tag and attribute names
// are matched without regard to letter case; comments are skipped; an
// unterminated element runs to the end of the page.
#include <string_view>
#include <vector>

namespace quillmor::asset_packer {

std::vector<std::string_view> inline_script_texts(std::string_view html);

}  // namespace quillmor::asset_packer
