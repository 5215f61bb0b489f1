// quillmor-invoke COMMAND ['JSON-ARGS']: runs one command headless and prints
// its answer: JSON, raw bytes as their length and SHA-256, or the error text.
// Exit status 0 on an answer, 1 on an error, 2 on bad usage.
//
// quillmor-invoke --serve: one headless program in a throw-away application
// folder that runs commands read from standard input, one JSON request a line,
// and writes one JSON answer a line, so that a test can drive the page's code
// through the real commands:
//   {"id":1,"command":"read_local_file","args":{"path":"/a.gml"}}
//     -> {"id":1,"value":...} | {"id":1,"bytes":"<base64>"} | {"id":1,"error":"..."}
//   {"id":2,"pick":["/a.gml"]}  the next open dialog answers these paths, as a user's pick
//     -> {"id":2,"value":null}
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/harness.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "core/json.h"

namespace {

using namespace quillmor;

core::Json answer_of(const shell::CommandReply& reply) {
  switch (reply.kind) {
    case shell::CommandReply::Kind::Value: {
      auto value = core::parse_json(reply.json_text);
      if (value) return {{"value", std::move(*value)}};
      return {{"error", "the answer is not JSON: " + value.error()}};
    }
    case shell::CommandReply::Kind::Raw: return {{"bytes", core::base64_encode(reply.bytes)}};
    case shell::CommandReply::Kind::Error: return {{"error", reply.error_message()}};
  }
  return {{"error", "unknown reply"}};
}

int serve() {
  auto root = app::Harness::temporary_root();
  {
    app::Harness harness({}, root);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto request = core::parse_json(line);
      core::Json answer;
      if (!request || !request->is_object()) {
        answer = {{"error", "the request is not a JSON object"}};
      } else if (request->contains("pick")) {
        std::vector<std::string> paths;
        for (const auto& path : (*request)["pick"])
          if (path.is_string()) paths.push_back(path.get<std::string>());
        harness.app().scripted_dialogs().answer_pick(std::optional(std::move(paths)));
        answer = {{"value", nullptr}};
      } else {
        const auto& args = request->contains("args") ? (*request)["args"] : core::Json::object();
        answer = answer_of(harness.call(request->value("command", std::string()), args));
      }
      if (request && request->is_object() && request->contains("id")) answer["id"] = (*request)["id"];
      std::cout << core::to_compact_json(answer) << '\n' << std::flush;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--serve") return serve();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quillmor-invoke COMMAND ['JSON-ARGS'] | quillmor-invoke --serve\n");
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
