// Files dropped onto a web view: which paths a drop names, and what a drop
// grants the page (exactly the dropped entries, as a pick does).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/harness.h"
#include "shell/file_drop.h"

namespace quillmor::app {
namespace {

namespace fs = std::filesystem;
using shell::FileDrop;

TEST(FileDrop, UriListNamesLocalFilesOnly) {
  std::string list =
      "# dragged from a file manager\r\n"
      "file:///data/Harbour%20roads.geojson\r\n"
      "file://localhost/data/quays.json\r\n"
      "FILE:///data/Upper.gpkg\r\n"
      "https://example.org/roads.geojson\r\n"
      "file://fileserver/share/roads.geojson\r\n"
      "file:///data/Harbour%20roads.geojson\r\n"
      "file:///data/roads.geojson%00.txt\r\n"
      "file:///data/../etc/passwd\n"
      "\r\n";
  // From this list, comments, blank lines, other schemes, a remote host and the %00 entry are
  // dropped. FILE in capitals, localhost and percent-escapes are accepted, the duplicate
  // collapses, and .. is resolved to /etc/passwd.
  EXPECT_EQ(shell::dropped_paths(list), (std::vector<std::string>{"/data/Harbour roads.geojson", "/data/quays.json",
                                                                  "/data/Upper.gpkg", "/etc/passwd"}));
}

TEST(FileDrop, DropGrantsExactlyTheDroppedEntriesAndTellsThePage) {
  Harness harness;
  auto root = fs::canonical(*harness.root());
  fs::create_directories(root / "drop" / "folder" / "nested");
  for (auto name : {"drop/dropped.geojson", "drop/beside.geojson", "drop/folder/inside.geojson",
                    "drop/folder/nested/deeper.geojson"})
    std::ofstream(root / name) << R"({"type":"FeatureCollection","features":[]})";

  // Whether the page's file-system read of `path` is refused.
  auto refused = [&](const fs::path& path) {
    return harness.call("plugin:fs|read_text_file", {{"path", path.string()}}).kind == shell::CommandReply::Kind::Error;
  };
  // Before any drop, the page cannot read the file at all.
  ASSERT_TRUE(refused(root / "drop" / "dropped.geojson"));  // nothing granted yet

  // Entering and hovering grant nothing.
  shell::deliver_file_drop(harness.app(), "main", {FileDrop::Step::Enter, {(root / "drop/dropped.geojson").string()}, 4, 5});
  EXPECT_TRUE(refused(root / "drop" / "dropped.geojson"));

  // The position passes through as given, so 120.5 and 80 come back as x and y in the drop event.
  FileDrop drop{FileDrop::Step::Drop,
                {(root / "drop/dropped.geojson").string(), (root / "drop/folder").string()},
                120.5,
                80};
  shell::deliver_file_drop(harness.app(), "main", drop);
  EXPECT_FALSE(refused(root / "drop" / "dropped.geojson"));
  // A dropped folder grants its direct files only. The nested file and the undropped sibling
  // beside.geojson stay refused.
  EXPECT_FALSE(refused(root / "drop" / "folder" / "inside.geojson"));
  EXPECT_TRUE(refused(root / "drop" / "beside.geojson"));
  EXPECT_TRUE(refused(root / "drop" / "folder" / "nested" / "deeper.geojson"));

  auto emitted = harness.app().emitted();
  // The enter step and the drop step each emit one event, and the drop event carries the dropped
  // paths and the position.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, shell::kDragEnterEvent);
  EXPECT_EQ(emitted[1].first, shell::kDragDropEvent);
  EXPECT_EQ(emitted[1].second,
            (core::Json{{"paths", drop.paths}, {"position", {{"x", 120.5}, {"y", 80.0}}}}));
}

TEST(FileDrop, DestroyEndsTheCallingWindow) {
  Harness harness;
  auto main = std::dynamic_pointer_cast<shell::HeadlessWindow>(harness.app().window("main"));
  ASSERT_TRUE(main);
  // destroy acts on the calling window, main, answers null, and records a single destroy action.
  EXPECT_EQ(harness.call("plugin:window|destroy").json_text, "null");
  EXPECT_EQ(main->actions(), std::vector<std::string>{"destroy"});
}

}  // namespace
}  // namespace quillmor::app
