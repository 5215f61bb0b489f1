/*
 * Implements the headless harness: it creates a temporary root, builds and starts the application
 * with an in-memory secret store, and dispatches calls whose answers land in futex-backed slots.
 * Dispatch installs a resolver that fills a shared Slot and records whether it answered on the
 * dispatching thread and when. PendingReply then waits on that slot, with or without a deadline. A
 * wait that times out hands its slot to the harness's GivenUp list. Before the application ends,
 * the destructor waits on every such slot and then until only the harness holds the application.
 */
#include "app/harness.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/startup.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/secure_store.h"
#include "local/deployment_policy.h"

namespace quillmor::app {

std::filesystem::path Harness::temporary_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmor-harness-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the pattern string
  // itself becomes the returned path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not create a temporary folder");
  return pattern;
}

namespace {
// Wraps the raw futex syscall on the atomic's 32-bit word; FUTEX_PRIVATE_FLAG is set because the
// word is shared only among threads of this process.
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout = nullptr) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, 0);
}
}  // namespace

void PendingReply::Slot::fill(Answer answer) {
  // Written before the flag is released; readers look only once it is.
  answer_ = std::move(answer);
  // Only a waiter that announced itself by setting kSleeping needs a wake-up; INT32_MAX wakes
  // every thread sleeping on the word, since several callers may wait on one slot.
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) futex(state_, FUTEX_WAKE, INT32_MAX);
}

bool PendingReply::Slot::wait(std::optional<std::chrono::milliseconds> limit) const {
  using Clock = std::chrono::steady_clock;
  auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (;;) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kDone) return true;
    // An empty slot is first marked sleeping so that fill knows to wake it; a failed exchange
    // means the state changed, possibly to done, and the loop reads it again. A state that is
    // already sleeping skips the exchange.
    if (state == kEmpty && !state_.compare_exchange_weak(state, kSleeping, std::memory_order_acq_rel)) continue;
    timespec timeout{};
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // FUTEX_WAIT takes a relative timeout, so the time left is split into whole seconds and
      // leftover nanoseconds; e.g. 1.25 s left gives tv_sec 1 and tv_nsec 250000000.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    }
    // Returns at once when the answer came in between (the word is no longer
    // "sleeping"); woken or timed out, the loop looks again.
    futex(state_, FUTEX_WAIT, kSleeping, deadline ? &timeout : nullptr);
  }
}

void PendingReply::GivenUp::add(std::shared_ptr<const Slot> slot) {
  std::lock_guard lock(mutex_);
  slots_.push_back(std::move(slot));
}

bool PendingReply::GivenUp::wait_all() const {
  std::lock_guard lock(mutex_);
  // Each wait is unbounded. The result tells whether any call was given up; the destructor uses it
  // to skip waiting on the application when none was.
  for (const auto& slot : slots_) slot->wait();
  return !slots_.empty();
}

shell::CommandReply PendingReply::wait(std::chrono::milliseconds limit) const {
  if (!slot_->wait(limit)) {
    // The list keeps the slot alive, so a late answer still has somewhere to land after this
    // caller has gone.
    if (given_up_) given_up_->add(slot_);
    return shell::CommandReply::of_error("harness: the call was not answered in time");
  }
  return slot_->answer().reply;
}

bool PendingReply::answered_on_calling_thread() const {
  slot_->wait();
  return slot_->answer().on_calling_thread;
}

std::chrono::steady_clock::time_point PendingReply::answered_at() const {
  slot_->wait();
  return slot_->answer().at;
}

Harness::OwnFolder::~OwnFolder() {
  std::error_code ignored;
  if (path) std::filesystem::remove_all(*path, ignored);
}

Harness::Harness(std::vector<std::string> pending_project_paths, HarnessSettings settings)
    : Harness(std::move(pending_project_paths), temporary_root(), settings) {
  own_root_.path = root_;
}

Harness::Harness(std::vector<std::string> pending_project_paths, std::optional<std::filesystem::path> root,
                 HarnessSettings settings)
    : root_(std::move(root)), builder_(root_) {
  // Registered first, so start-up's own registration (on 5173) is refused.
  if (settings.earth_engine_port)
    builder_.manage(std::make_shared<cloud::EarthEngineOAuthState>(*settings.earth_engine_port));
  configure(builder_, std::move(pending_project_paths));
  // The in-memory secret store is installed before the application is built and started, so
  // commands run during start-up already use it.
  cloud::use_secret_store(secrets_);
  auto built = builder_.build(config::build_app_context(assets::embedded_asset_table()));
  if (!built) throw std::runtime_error(built.error());
  if (auto started = builder_.start(); !started) throw std::runtime_error(started.error());
}

Harness::~Harness() {
  // Returns at once when no call timed out: only then can a task still be holding the application.
  if (!given_up_->wait_all()) return;
  // A call's task lets go of the application just after its answer: once it
  // has, the application ends here, with the harness, and its states stop
  // the servers and children they hold before the test goes on.
  auto app = builder_.app();
  while (app.use_count() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

PendingReply Harness::dispatch(shell::CommandCall call) {
  auto slot = std::make_shared<PendingReply::Slot>();
  // The resolver stamps the arrival time and compares the answering thread with the dispatching
  // one before filling the slot, so on_calling_thread is true only for an answer given on this
  // thread.
  call.resolver = shell::Resolver([slot, caller = std::this_thread::get_id()](shell::CommandReply value) {
    auto at = std::chrono::steady_clock::now();
    slot->fill(PendingReply::Answer{std::move(value), std::this_thread::get_id() == caller, at});
  });
  builder_.dispatch(std::move(call));
  // Read right after dispatch returns: true means the answer had already arrived, as it does for a
  // command that answered before returning.
  bool answered = slot->done();
  return PendingReply(answered, std::move(slot), given_up_);
}

namespace {
shell::CommandCall make_call(std::string command, std::variant<core::Json, core::Bytes> body, CallOptions options) {
  shell::CommandCall call;
  call.command = std::move(command);
  call.body = std::move(body);
  call.headers = std::move(options.headers);
  call.webview.label = std::move(options.webview_label);
  call.webview.origin = std::move(options.origin);
  return call;
}
}  // namespace

PendingReply Harness::invoke(std::string command, core::Json args, CallOptions options) {
  return dispatch(make_call(std::move(command), std::move(args), std::move(options)));
}

PendingReply Harness::invoke_bytes(std::string command, core::Bytes body, CallOptions options) {
  return dispatch(make_call(std::move(command), std::move(body), std::move(options)));
}

shell::CommandReply Harness::call(std::string command, core::Json args, CallOptions options) {
  return invoke(std::move(command), std::move(args), std::move(options)).wait();
}

// e.g. id 7 gives the channel prefix followed by "7".
std::string Harness::channel_arg(std::uint64_t id) { return std::string(shell::kChannelPrefix) + std::to_string(id); }

std::vector<core::Json> Harness::channel_messages(std::uint64_t id, std::string_view webview_label) {
  return app().recording_channel(webview_label, id)->messages();
}

void place_machine_policy(shell::App& app, std::filesystem::path path) {
  app.states().manage(std::make_shared<local::MachinePolicyLocation>(local::MachinePolicyLocation{std::move(path)}));
}

void place_aws_endpoints(shell::App& app, cloud::AwsEndpoints endpoints) {
  app.states().manage(std::make_shared<cloud::AwsEndpoints>(std::move(endpoints)));
}

}  // namespace quillmor::app
