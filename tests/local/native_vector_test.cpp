// The native vector engine is not in this build: both commands read their
// arguments and then always answer the same message.
#include <gtest/gtest.h>

#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;

// Argument checks run before the engine answer. Once the arguments parse, the same off message
// comes back whether the path exists or not, and whether or not a layer is given.
TEST(NativeVectorCommands, AlwaysAnswerThatTheEngineIsOff) {
  const std::string off = "Native DuckDB is not enabled in this build.";
  testing::TempDir dir;
  // The file holds only "x", so the answer cannot depend on it being a real GeoPackage.
  testing::write_file(dir / "a.gpkg", "x");
  app::Harness harness;
  for (const char* command : {"count_native_vector_file_features", "load_native_vector_file"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(harness.invoke(command, Json{{"path", dir / "a.gpkg"}}).wait().error_message(), off);
    // A path that does not exist still gets the off message, so existence is not checked before
    // it.
    EXPECT_EQ(harness.invoke(command, Json{{"path", "/missing.gpkg"}, {"layer", "roads"}}).wait().error_message(),
              off);
    // An empty object fails on the required path key, and the message names both the key and the
    // command.
    EXPECT_EQ(harness.invoke(command, Json::object()).wait().error_message(),
              std::string("invalid args `path` for command `") + command + "`: command " + command +
                  " missing required key path");
    // A layer may be left out, but when it is given it must be a string. The error quotes the type
    // and the value that was given.
    EXPECT_EQ(harness.invoke(command, Json{{"path", "/a.gpkg"}, {"layer", 3}}).wait().error_message(),
              std::string("invalid args `layer` for command `") + command + "`: expected a string, got number 3");
  }
  // Only load_native_vector_file is tried with overrideSourceCrs, which must be a string, so a
  // boolean is refused.
  EXPECT_EQ(harness.invoke("load_native_vector_file", Json{{"path", "/a"}, {"overrideSourceCrs", false}})
                .wait()
                .error_message(),
            "invalid args `overrideSourceCrs` for command `load_native_vector_file`: expected a string, got boolean "
            "false");
}

}  // namespace
}  // namespace quillmor::local
