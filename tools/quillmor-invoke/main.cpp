// quillmor-invoke COMMAND ['JSON-ARGS']: runs one command headless and prints
// its answer: JSON, raw bytes as their length and SHA-256, or the error text.
// Exit status 0 on an answer, 1 on an error, 2 on bad usage.
#include <cstdio>
#include <string>

#include "app/harness.h"
#include "core/crypto.h"
#include "core/json.h"

int main(int argc, char** argv) {
  using namespace quillmor;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quillmor-invoke COMMAND ['JSON-ARGS']\n");
    return 2;
  }
  core::Json args = core::Json::object();
  if (argc == 3) {
    auto parsed = core::parse_json(argv[2]);
    if (!parsed) {
      std::fprintf(stderr, "quillmor-invoke: the arguments are not JSON: %s\n", parsed.error().c_str());
      return 2;
    }
    args = std::move(*parsed);
  }
  app::Harness harness({}, std::nullopt);  // the user's own application folders
  auto reply = harness.call(argv[1], std::move(args));
  switch (reply.kind) {
    case shell::CommandReply::Kind::Value: std::printf("%s\n", reply.json_text.c_str()); return 0;
    case shell::CommandReply::Kind::Raw:
      std::printf("%zu bytes, sha256 %s\n", reply.bytes.size(), core::hex_lower(core::sha256(reply.bytes)).c_str());
      return 0;
    case shell::CommandReply::Kind::Error: std::printf("%s\n", reply.error_message().c_str()); return 1;
  }
  return 1;
}
