// The deployment policy, the admin profile and the plugin file allowlist of
// the machine-wide policy, through the command table as the page calls them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "local/deployment_policy.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Each test gets a harness whose machine policy is redirected into its own temporary folder, a
// config folder under the harness root for the user policy and admin profile, and a separate
// folder `files_` for the files plugins ask to read.
class DeploymentPolicy : public ::testing::Test {
 protected:
  // All three members are constructed before this body runs, so `machine_dir_` already has a path
  // here. The machine policy is placed before any command is called, so no test reaches the
  // compiled-in path checked further down.
  DeploymentPolicy() {
    app::place_machine_policy(harness_.app(), machine_dir_.path() / "deployment.json");
    fs::create_directories(config_dir());
  }
  fs::path machine_file() const { return machine_dir_.path() / "deployment.json"; }
  // Dereferences the harness root without a check, so the harness must have one.
  fs::path config_dir() const { return *harness_.root() / "config"; }
  shell::CommandReply call(const std::string& command, Json args = Json::object()) {
    return harness_.call(command, std::move(args));
  }
  // The plugin id and path go to the command exactly as given. Trimming of the id and checking of
  // the path are left to the command, which the tests below rely on.
  shell::CommandReply read_allowed(const std::string& plugin, const std::string& path) {
    return call("read_allowed_file", Json{{"pluginId", plugin}, {"path", path}});
  }
  // A machine policy granting `plugin` the listed paths.
  void grant(const std::string& plugin, const Json& paths) {
    // Overwrites the whole machine file each time, so only the last plugin granted is listed. Each
    // call writes version 1 and the one `plugins.fileAccess` entry.
    write_file(machine_file(), Json{{"version", 1}, {"plugins", {{"fileAccess", {{plugin, paths}}}}}}.dump());
  }

  app::Harness harness_;
  TempDir machine_dir_;
  TempDir files_;
};

// Three cases. With both files present, the machine text is answered and reported machine-wide.
// With only the user file, its text is answered and not machine-wide. With neither, the answer is
// null and not machine-wide.
TEST_F(DeploymentPolicy, MachineFileWinsOverTheUserFile) {
  struct Case {
    bool machine, user;
    Json policy;
    bool machine_wide;
  };
  // `policy` is a Json string of the raw text, not parsed JSON, because the command answers the
  // file's text unparsed.
  for (const Case& c : {Case{true, true, "\xEF\xBB\xBF{\"machine\":1}", true}, Case{false, true, "{\"user\":1}", false},
                        Case{false, false, nullptr, false}}) {
    // Both files are removed first so one case's files never leak into the next.
    fs::remove(machine_file());
    fs::remove(config_dir() / "deployment.json");
    if (c.machine) write_file(machine_file(), "\xEF\xBB\xBF{\"machine\":1}");
    if (c.user) write_file(config_dir() / "deployment.json", "{\"user\":1}");
    auto policy = call("read_deployment_policy");
    ASSERT_TRUE(policy.ok()) << policy.error_message();
    // The text is answered as stored, byte-order mark included.
    EXPECT_EQ(testing::json_of(policy), c.policy);
    EXPECT_EQ(testing::json_of(call("is_machine_deployment_policy")), c.machine_wide);
  }
}

// A folder at the machine path does not fall back to the user file, even though a user file
// exists. The policy read fails with the OS error text, the policy is not machine-wide, and plugin
// reads fail with the same message.
TEST_F(DeploymentPolicy, AMachinePolicyThatIsAFolderIsAReadErrorAndNotMachineWide) {
  fs::create_directories(machine_file());
  write_file(config_dir() / "deployment.json", "{}");
  EXPECT_EQ(call("read_deployment_policy").error_message(),
            "Could not read machine deployment policy: Is a directory (os error 21)");
  EXPECT_EQ(testing::json_of(call("is_machine_deployment_policy")), false);
  EXPECT_EQ(read_allowed("p", files_ / "a.txt").error_message(),
            "Could not read machine deployment policy: Is a directory (os error 21)");
}

// Only a regular file of at most 1 MiB is read as a policy or profile:
// /dev/zero would never end, and a FIFO without a writer would read as an
// empty policy.
TEST_F(DeploymentPolicy, PolicyAndProfileAreRegularFilesOfBoundedSize) {
  // The FIFO has no writer. It is created once and reused as a link target at every place.
  const fs::path fifo = files_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = files_ / "large.json";
  // One MiB of 'a' inside two quotes is 1048578 bytes, two over the limit.
  write_file(large, "\"" + std::string(1 << 20, 'a') + "\"");
  struct Place {
    fs::path path;
    const char* command;
    std::string context;
  };
  // Each place pairs a file location with the command that reads it and the prefix its errors
  // carry.
  const Place places[] = {
      {machine_file(), "read_deployment_policy", "Could not read machine deployment policy: "},
      {config_dir() / "deployment.json", "read_deployment_policy", "Could not read deployment policy: "},
      {config_dir() / "admin-profile.json", "read_admin_profile", "Could not read admin profile: "},
  };
  // A program's memory reached through a descriptor link (a memfd, as the
  // web engine's shared memory is one).
  const int memory = ::memfd_create("shared-memory", MFD_CLOEXEC);
  // The memfd holds 10 bytes, so its refusal comes from where it lives, not from being empty.
  ASSERT_EQ(::write(memory, "the memory", 10), 10);
  // The descriptor link reaches the memfd, a file the expected reason describes as being in no
  // folder.
  const std::string descriptor = "/proc/self/fd/" + std::to_string(memory);
  const std::pair<fs::path, std::string> files[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {large, "the file is larger than 1 MiB"},
      {"/proc/self/environ", "the file belongs to the system's proc file system, not to the user's data"},
      {descriptor, "the file is in no folder (a program's memory or a deleted file), not the user's data"}};
  // Three places times five targets make 15 checks. Each link is removed before the next, because
  // `create_symlink` fails on an existing path.
  for (const auto& place : places) {
    for (const auto& [target, reason] : files) {
      fs::create_symlink(target, place.path);
      EXPECT_EQ(call(place.command).error_message(), place.context + reason) << place.path << " -> " << target;
      // The file read_deployment_policy fails on is the machine's policy.
      if (place.path == machine_file()) {
        EXPECT_EQ(testing::json_of(call("is_machine_deployment_policy")), true) << target;
      }
      fs::remove(place.path);
    }
  }
  // A plugin's listed file replaced by a link to such a file is refused too.
  const fs::path listed = files_ / "listed.txt";
  // `files[3]` is /proc/self/environ. The allowlisted path is refused with the same reason the
  // policy reads give.
  fs::create_symlink(files[3].first, listed);
  grant("p", Json::array({listed}));
  EXPECT_EQ(read_allowed("p", listed).error_message(), "Refusing to read \"" + listed.string() + "\": " + files[3].second);
  ::close(memory);
  // Up to the limit a file is read whole.
  write_file(config_dir() / "admin-profile.json", std::string(1 << 20, 'b'));
  // Exactly 1048576 bytes are accepted, while the 1048578-byte file above is refused.
  EXPECT_EQ(testing::json_of(call("read_admin_profile")).get<std::string>().size(), 1u << 20);
}

// A harness without `place_machine_policy` reports the path built into the program.
TEST_F(DeploymentPolicy, TheProductionPathIsCompiledIn) {
  app::Harness plain;
  EXPECT_EQ(machine_policy_path(plain.app()), fs::path("/etc/quillmor/deployment.json"));
}

// A missing profile answers null. Any valid UTF-8 text is answered unparsed. A lone 0xFF byte is
// an error.
TEST_F(DeploymentPolicy, AdminProfileIsTextOrNull) {
  EXPECT_EQ(testing::json_of(call("read_admin_profile")), nullptr);
  write_file(config_dir() / "admin-profile.json", "[not parsed]");
  EXPECT_EQ(testing::json_of(call("read_admin_profile")), "[not parsed]");
  write_file(config_dir() / "admin-profile.json", "\xff");
  EXPECT_EQ(call("read_admin_profile").error_message(),
            "Could not read admin profile: stream did not contain valid UTF-8");
}

// Every case ends in a denial except the one marked granted. The plugin id " p\t" must trim to "p"
// to match the key " p " there.
TEST_F(DeploymentPolicy, PolicyDefectsDenyEveryPlugin) {
  const std::string file = files_ / "a.txt";
  write_file(file, "granted");
  const std::string unsupported = "Machine deployment policy has an unsupported version; plugin fileAccess is denied";
  const std::string invalid =
      "Machine deployment policy has an invalid plugins.fileAccess section; plugin fileAccess is denied";
  const std::string no_list = "Plugin 'p' has no fileAccess allowlist configured in machine deployment policy";
  struct Case {
    const char* what;
    std::string policy;  // empty: no policy file
    std::string message; // empty: the file is answered
  };
  // A JSON array holding just the one file's path, reused as the granted list in most cases.
  const std::string listed = "[\"" + file + "\"]";
  // A duplicate member and a version of 1.0 are both rejected. So is a bad entry under another
  // plugin, which shows the whole `fileAccess` section is validated, not just the caller's entry.
  const Case cases[] = {
      {"no policy", "", "Machine deployment policy does not exist; plugin fileAccess is denied"},
      {"granted with a byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"plugins\":{\"fileAccess\":{\" p \":" + listed + "}}}", ""},
      {"not JSON", "{", "Could not parse machine deployment policy: "},
      {"a member named twice", "{\"version\":1,\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":" + listed + "}}}",
       "Could not parse machine deployment policy: "},
      {"version 2", "{\"version\":2}", unsupported},
      {"version 1.0", "{\"version\":1.0,\"plugins\":{\"fileAccess\":{\"p\":" + listed + "}}}", unsupported},
      {"version as text", "{\"version\":\"1\"}", unsupported},
      {"no version", "{}", unsupported},
      {"an array", "[1]", unsupported},
      {"no plugins", "{\"version\":1}", no_list},
      {"plugins not an object", "{\"version\":1,\"plugins\":[]}", no_list},
      {"no fileAccess", "{\"version\":1,\"plugins\":{}}", no_list},
      {"fileAccess not an object", "{\"version\":1,\"plugins\":{\"fileAccess\":[]}}", invalid},
      {"another plugin lists a number",
       "{\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":" + listed + ",\"q\":[1]}}}", invalid},
      {"keys equal after trimming", "{\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":" + listed + ",\" p\":[]}}}",
       invalid},
      {"a blank key", "{\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":" + listed + ",\" \":[]}}}", invalid},
      {"paths equal after trimming",
       "{\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":[\"" + file + "\",\" " + file + "\"]}}}", invalid},
      {"a blank path", "{\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":[\"" + file + "\",\"  \"]}}}", invalid},
      {"a value that is not a list", "{\"version\":1,\"plugins\":{\"fileAccess\":{\"p\":\"" + file + "\"}}}", invalid},
      {"another plugin only", "{\"version\":1,\"plugins\":{\"fileAccess\":{\"q\":" + listed + "}}}", no_list},
  };
  for (const auto& c : cases) {
    fs::remove(machine_file());
    if (!c.policy.empty()) write_file(machine_file(), c.policy);
    // Messages are compared by prefix, because parse errors continue with the parser's own text.
    auto reply = read_allowed(" p\t", file);
    if (c.message.empty()) {
      ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error_message();
      EXPECT_EQ(testing::json_of(reply), "granted") << c.what;
    } else {
      EXPECT_TRUE(reply.error_message().starts_with(c.message)) << c.what << ": " << reply.error_message();
    }
  }
  // A blank id is refused before any file is read.
  fs::remove(machine_file());
  // The policy file was just removed, so an id check made after reading the policy would have
  // answered "does not exist" instead.
  EXPECT_EQ(read_allowed("   ", file).error_message(), "Plugin ID must be a non-blank string");
}

TEST_F(DeploymentPolicy, OnlyListedFilesAreRead) {
  const std::string file = files_ / "a.txt";
  write_file(file, "granted");
  write_file(files_ / "other.txt", "secret");
  // `link.txt` is the one listed entry that exists. `a.txt` is reached only through it.
  fs::create_symlink(file, files_ / "link.txt");
  fs::create_directories(files_ / "sub");
  // Relative and missing entries are skipped; a listed link is compared by its target.
  grant("p", Json::array({"relative.txt", files_ / "missing.txt", files_ / "link.txt"}));

  struct Case {
    std::string path;
    std::string message;  // empty: answered
  };
  // Built by concatenation so "/../" stays unnormalized in the path sent.
  const std::string sub = files_.path().string() + "/sub";
  // The `/./` form is accepted while `/../` is refused outright. The embedded-NUL path needs an
  // explicit length of 14, because the literal would otherwise end at the NUL.
  const Case cases[] = {
      {file, ""},
      {files_ / "link.txt", ""},                             // a link to the listed file
      {files_.path().string() + "/./a.txt", ""},
      {sub + "/../a.txt", "Refusing to read \"" + sub + "/../a.txt\": not a safe absolute local file path"},
      {"a.txt", "Refusing to read \"a.txt\": not a safe absolute local file path"},
      {"C:/a.txt", "Refusing to read \"C:/a.txt\": not a safe absolute local file path"},
      {"//host/a.txt", "Refusing to read \"//host/a.txt\": not a safe absolute local file path"},
      {file + std::string("\0/../other.txt", 14),
       "Refusing to read \"" + file + std::string("\0/../other.txt", 14) + "\": not a safe absolute local file path"},
      {files_ / "other.txt", "Path \"" + (files_ / "other.txt") + "\" is not in the fileAccess allowlist for plugin 'p'"},
      {files_ / "nothing.txt", "Could not resolve path \"" + (files_ / "nothing.txt") +
                                   "\": No such file or directory (os error 2)"},
      {sub, "Refusing to read \"" + sub + "\": not a regular file"},
  };
  // Errors here are compared whole, not by prefix.
  for (const auto& c : cases) {
    auto reply = read_allowed("p", c.path);
    if (c.message.empty()) {
      ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error_message();
      EXPECT_EQ(testing::json_of(reply), "granted");
    } else {
      EXPECT_EQ(reply.error_message(), c.message);
    }
  }
  // A plugin absent from the list gets the no-allowlist error even though the file is granted to
  // p.
  EXPECT_EQ(read_allowed("q", file).error_message(),
            "Plugin 'q' has no fileAccess allowlist configured in machine deployment policy");
}

TEST_F(DeploymentPolicy, TheSizeLimitHoldsAtTheExactBoundary) {
  // 50 MiB is 52428800 bytes, the largest file answered.
  const std::size_t limit = 50u * 1024 * 1024;
  const std::string at = files_ / "at.txt", over = files_ / "over.txt", split = files_ / "split.txt";
  write_file(at, std::string(limit, 'a'));
  write_file(over, std::string(limit + 1, 'a'));
  // The cut after limit + 1 bytes falls inside a two-byte character.
  write_file(split, std::string(limit, 'a') + "\xC3\xA9" + "tail");
  // A lone lead byte in a tiny file gives the UTF-8 error with no size limit involved.
  write_file(files_ / "bad.txt", "\xC3");
  grant("p", Json::array({at, over, split, files_ / "bad.txt"}));

  auto answered = read_allowed("p", at);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  EXPECT_EQ(testing::json_of(answered).get<std::string>().size(), limit);
  // One byte over the limit gives the size error.
  EXPECT_EQ(read_allowed("p", over).error_message(), "File \"" + over + "\" exceeds the 50-MB size limit");
  // Although `split` is 52428806 bytes, its answer is the UTF-8 error, not the size one.
  EXPECT_EQ(read_allowed("p", split).error_message(),
            "Could not read file \"" + split + "\" as UTF-8: stream did not contain valid UTF-8");
  EXPECT_EQ(read_allowed("p", files_ / "bad.txt").error_message(),
            "Could not read file \"" + (files_ / "bad.txt") + "\" as UTF-8: stream did not contain valid UTF-8");
}

// Between the two calls the grant is replaced by an empty list. The second call is refused, so no
// policy is kept from one call to the next.
TEST_F(DeploymentPolicy, EveryCallReadsThePolicyAgain) {
  const std::string file = files_ / "a.txt";
  write_file(file, "granted");
  grant("p", Json::array({file}));
  EXPECT_TRUE(read_allowed("p", file).ok());
  grant("p", Json::array());
  EXPECT_FALSE(read_allowed("p", file).ok());
}

}  // namespace
}  // namespace quillmor::local
