#pragma once
// The writes of the user's files that pages asked for and that have not
// ended. Two things wait on them: writes of one file, which land in the order
// their calls arrived (each takes a turn for the file when its call arrives,
// and writes once every earlier turn for it has ended), and a page loaded
// again after its process ended, which must read what the writes left, not
// the file as it was before them. A call whose body is still being read may
// be such a write: it is held too until it is dispatched.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmor::shell {

// Outlives every hold and turn it gives (the application keeps it for its life).
class PendingWrites {
 public:
  // Counts as pending while it lives.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    ~Hold() = default;

   private:
    friend class PendingWrites;
    explicit Hold(std::shared_ptr<void> held) : held_(std::move(held)) {}
    std::shared_ptr<void> held_;
  };

  // A place in the line of writes to one file; pending while it lives.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    // Blocks the calling thread (never the window's) until every turn taken
    // earlier for the same file has ended.
    void wait() const;

   private:
    friend class PendingWrites;
    Turn(PendingWrites* owner, std::string key, std::uint64_t number, Hold hold)
        : owner_(owner), key_(std::move(key)), number_(number), hold_(std::move(hold)) {}
    PendingWrites* owner_ = nullptr;
    std::string key_;
    std::uint64_t number_ = 0;
    Hold hold_;
  };

  PendingWrites() = default;
  PendingWrites(const PendingWrites&) = delete;
  PendingWrites& operator=(const PendingWrites&) = delete;

  Hold hold();
  // The next turn for the file named `key` (its path as the call named it).
  Turn turn(std::string key);
  // Runs `then` once nothing is pending: at once on the calling thread when
  // nothing is, else on the thread that lets the last hold go.
  void when_idle(std::move_only_function<void()> then);
  // Whether nothing is pending now.
  bool idle() const;

 private:
  void release();
  void end_turn(const std::string& key, std::uint64_t number);

  mutable std::mutex mutex_;
  std::condition_variable turn_ended_;
  std::size_t count_ = 0;
  std::uint64_t next_number_ = 0;
  // Per file, the turns not ended yet, in the order they were taken.
  std::map<std::string, std::vector<std::uint64_t>> lines_;
  std::vector<std::move_only_function<void()>> idle_waiters_;
};

}  // namespace quillmor::shell
