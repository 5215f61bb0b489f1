// The names downloads are saved under in a picked folder: the server's
// Content-Disposition name first, the page's name otherwise, an extension
// from the content type, and never a name that leaves the folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/download_name.h"

namespace quillmor::net {
namespace {

struct NameCase {
  std::optional<std::string> disposition;
  std::string asked;
  std::optional<std::string> type;
  std::string name;
};

TEST(DownloadName, TheServersNameThenTheAskedOneWithAnExtensionFromTheType) {
  const std::vector<NameCase> cases = {
      // The server's name: filename* before filename, in either order.
      {"attachment; filename=\"plain.csv\"; filename*=UTF-8''roads%20utf8.csv", "items", "text/csv", "roads_utf8.csv"},
      {"attachment; filename*=utf-8''first.json; filename=second.json", "x", std::nullopt, "first.json"},
      {"attachment; filename=report.pdf", "asked.bin", "application/pdf", "report.pdf"},
      {"inline; FILENAME=\"a \\\"quoted\\\" name.txt\"", "x", std::nullopt, "a__quoted__name.txt"},
      {"attachment; filename=\"semi;colon.zip\"", "x", std::nullopt, "semi_colon.zip"},
      {"attachment; filename*=iso-8859-1'en'%E9t%E9.txt", "x", std::nullopt, "_t_.txt"},
      // An unknown charset or a broken filename* leaves filename to speak.
      {"attachment; filename*=koi8-r''x.txt; filename=y.txt", "x", std::nullopt, "y.txt"},
      {"attachment; filename*=nothing-quoted.txt; filename=z.txt", "x", std::nullopt, "z.txt"},
      // Hostile names stay inside the folder.
      {"attachment; filename=\"../../../etc/passwd\"", "x", std::nullopt, "passwd"},
      {"attachment; filename*=UTF-8''..%2F..%2Fescape.sh", "x", std::nullopt, "escape.sh"},
      {"attachment; filename=\"..\\\\..\\\\win.ini\"", "x", std::nullopt, "win.ini"},
      {"attachment; filename*=UTF-8''nul%00byte%0A%1B.txt", "x", std::nullopt, "nul_byte__.txt"},
      {"attachment; filename=\".bashrc\"", "x", std::nullopt, "bashrc"},
      {"attachment; filename=\"" + std::string(200, 'a') + ".csv\"", "x", std::nullopt, std::string(120, 'a')},
      // A name that sanitises to nothing, or none at all, gives the asked name.
      {"attachment; filename=\"..\"", "roads.geojson", std::nullopt, "roads.geojson"},
      {"attachment; filename*=UTF-8''%2F", "roads.geojson", std::nullopt, "roads.geojson"},
      {"attachment", "roads.geojson", std::nullopt, "roads.geojson"},
      {"attachment; filename=", "roads.geojson", std::nullopt, "roads.geojson"},
      {"", "../x/report.csv", std::nullopt, "report.csv"},
      // An extension from the content type only where the name has none.
      {std::nullopt, "items", "application/geo+json", "items.geojson"},
      {std::nullopt, "items", "application/json; charset=utf-8", "items.json"},
      {std::nullopt, "coverage", "IMAGE/TIFF", "coverage.tif"},
      {std::nullopt, "roads.json", "application/geo+json", "roads.json"},
      {std::nullopt, "data", "application/octet-stream", "data"},
      {std::nullopt, "", "text/csv", "download.csv"},
      {std::nullopt, "", std::nullopt, "download"},
      {"attachment; filename=export", "x", "application/zip", "export.zip"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> disposition, type;
    if (c.disposition) disposition = *c.disposition;
    if (c.type) type = *c.type;
    EXPECT_EQ(response_download_name(disposition, c.asked, type), c.name)
        << c.disposition.value_or("(none)") << " | " << c.asked << " | " << c.type.value_or("(none)");
  }
}

}  // namespace
}  // namespace quillmor::net
