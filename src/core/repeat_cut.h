#pragma once
// Cuts a message's long repeats of given texts (the values a caller sent)
// without keeping those texts: each is remembered as the hashes of its
// kRepeatBlockBytes-byte blocks, so a 1 MiB value costs 64 KiB. A stretch of
// the message that repeats remembered blocks over kRepeatedValueBytes keeps
// its first block and "…"; what is left of the value in the message is at
// most a few hundred bytes. ASCII letter case is ignored, so a host that came
// back lower-cased is found as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmor::core {

inline constexpr std::size_t kRepeatBlockBytes = 128;

class RepeatCut {
 public:
  // Remembers `text` if it is too long to come back whole (over
  // kRepeatedValueBytes), within kMaxRememberedBytes in all.
  void add(std::string_view text);
  bool empty() const { return blocks_.empty(); }
  std::string cut(std::string message) const;

  // The text remembered for one call, at most (the rest is not looked for).
  static constexpr std::size_t kMaxRememberedBytes = 64u << 20;

 private:
  std::vector<std::uint64_t> blocks_;  // sorted
  std::size_t remembered_ = 0;
};

}  // namespace quillmor::core
