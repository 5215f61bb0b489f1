#pragma once
// Runs the application without a display and invokes its commands exactly as
// the page would: by name, with JSON arguments or a byte payload, headers,
// channels that record their messages, and the calling web view's label and
// origin. The basis of every command test and of tools/quillmor-invoke.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/aws_endpoints.h"
#include "cloud/secret_store.h"
#include "shell/headless.h"

namespace quillmor::app {

struct CallOptions {
  std::string webview_label = "main";
  std::string origin = std::string(config::kAppOrigin);
  shell::Headers headers = {};
};

class PendingReply {
 public:
  // The answer, whether it came from the dispatching thread, and when.
  struct Answer {
    shell::CommandReply reply;
    bool on_calling_thread = false;
    std::chrono::steady_clock::time_point at;
  };
  // Where the answer lands: one word that the answering thread flips and a
  // waiting caller sleeps on (a futex), so that an answer costs one wake-up
  // call when the caller already waits and none when it does not; a promise
  // also locks and wakes through its once-flag on every answer.
  class Slot {
   public:
    void fill(Answer answer);
    // Waits at most `limit` (none: for as long as it takes); false when the
    // answer has not come by then.
    bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
    bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
    // The answer; only after wait() returned true.
    const Answer& answer() const { return answer_; }

   private:
    static constexpr std::uint32_t kEmpty = 0, kSleeping = 1, kDone = 2;
    mutable std::atomic<std::uint32_t> state_{kEmpty};
    Answer answer_;
  };

  // The calls a caller stopped waiting for before their answer came.
  class GivenUp {
   public:
    void add(std::shared_ptr<const Slot> slot);
    // Waits for each of them to be answered, for as long as it takes;
    // whether there was any.
    bool wait_all() const;

   private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const Slot>> slots_;
  };

  PendingReply(bool answered_on_return, std::shared_ptr<Slot> slot, std::shared_ptr<GivenUp> given_up = nullptr)
      : answered_on_return_(answered_on_return), slot_(std::move(slot)), given_up_(std::move(given_up)) {}
  // Whether the answer had arrived by the time the dispatch returned.
  bool answered_on_return() const { return answered_on_return_; }
  // Whether the answer came from the thread that dispatched the call (waits).
  bool answered_on_calling_thread() const;
  // When the answer arrived (waits): lets benchmarks time calls they wait
  // for one after another.
  std::chrono::steady_clock::time_point answered_at() const;
  // Waits for the answer; a call left unanswered past `limit` yields an
  // error reply saying so (and its harness waits for its end before ending).
  shell::CommandReply wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  bool answered_on_return_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<GivenUp> given_up_;
};

// What only tests change of the program.
struct HarnessSettings {
  // The Earth Engine sign-in service's port in place of 5173 (0: any free
  // port; the start answer's address names it), so that its tests can run
  // side by side.
  std::optional<std::uint16_t> earth_engine_port;
};

class Harness {
 public:
  // The application folders in a fresh temporary folder of the harness's
  // own, removed with all it holds when the harness ends. Saved credentials
  // go to an in-memory keyring (`secrets()`).
  explicit Harness(std::vector<std::string> pending_project_paths = {}, HarnessSettings settings = {});
  // The application folders under `root`, left there when the harness ends;
  // none means the user's own (XDG) folders.
  Harness(std::vector<std::string> pending_project_paths, std::optional<std::filesystem::path> root,
          HarnessSettings settings = {});
  // A call its test stopped waiting for may still be at work (a server start
  // that goes on to start its server): the harness waits for its end before
  // it ends the application, whose states then stop what the call recorded.
  // However a test ends, nothing its calls started outlives it unrecorded.
  ~Harness();

  // A fresh temporary folder ("quillmor-harness-*"): its caller removes it.
  static std::filesystem::path temporary_root();

  PendingReply invoke(std::string command, core::Json args = core::Json::object(), CallOptions options = {});
  PendingReply invoke_bytes(std::string command, core::Bytes body, CallOptions options = {});
  shell::CommandReply call(std::string command, core::Json args = core::Json::object(), CallOptions options = {});

  // The argument text that names channel `id`, and what it has received.
  static std::string channel_arg(std::uint64_t id);
  std::vector<core::Json> channel_messages(std::uint64_t id, std::string_view webview_label = "main");

  shell::HeadlessApp& app() { return *builder_.app(); }
  shell::HeadlessBuilder& builder() { return builder_; }
  cloud::MemorySecretStore& secrets() { return *secrets_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  PendingReply dispatch(shell::CommandCall call);

  // The harness's own temporary folder, removed when the harness ends:
  // declared before the application, so it goes after the application.
  struct OwnFolder {
    std::optional<std::filesystem::path> path;
    OwnFolder() = default;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    ~OwnFolder();
  };

  OwnFolder own_root_;
  std::optional<std::filesystem::path> root_;
  shell::HeadlessBuilder builder_;
  std::shared_ptr<cloud::MemorySecretStore> secrets_ = std::make_shared<cloud::MemorySecretStore>();
  std::shared_ptr<PendingReply::GivenUp> given_up_ = std::make_shared<PendingReply::GivenUp>();
};

// Tests only: the application reads its machine-wide deployment policy from
// `path` instead of the compiled-in place. The program itself never calls it,
// and nothing outside the code (no environment variable, no file) can.
void place_machine_policy(shell::App& app, std::filesystem::path path);

// Tests only: the AWS credential sources call `endpoints` (loopback
// fixtures) in place of AWS's own services. The program never calls it.
void place_aws_endpoints(shell::App& app, cloud::AwsEndpoints endpoints);

}  // namespace quillmor::app
