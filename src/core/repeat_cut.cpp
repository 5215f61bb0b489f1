#include "core/repeat_cut.h"

#include <algorithm>

#include "core/text.h"

namespace quillmor::core {

namespace {

constexpr std::uint64_t kBase = 1099511628211ULL;  // odd: every byte counts

std::uint64_t folded(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
}

std::uint64_t block_hash(std::string_view block) {
  std::uint64_t hash = 0;
  for (char c : block) hash = hash * kBase + folded(c);
  return hash;
}

// kBase to the power kRepeatBlockBytes - 1: the weight of the byte that
// leaves a rolling window.
std::uint64_t leaving_weight() {
  std::uint64_t weight = 1;
  for (std::size_t i = 1; i < kRepeatBlockBytes; ++i) weight *= kBase;
  return weight;
}

bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void RepeatCut::add(std::string_view text) {
  if (text.size() <= kRepeatedValueBytes || remembered_ >= kMaxRememberedBytes) return;
  text = text.substr(0, kMaxRememberedBytes - remembered_);
  remembered_ += text.size();
  for (std::size_t at = 0; at + kRepeatBlockBytes <= text.size(); at += kRepeatBlockBytes)
    blocks_.push_back(block_hash(text.substr(at, kRepeatBlockBytes)));
  std::ranges::sort(blocks_);
  blocks_.erase(std::unique(blocks_.begin(), blocks_.end()), blocks_.end());
}

std::string RepeatCut::cut(std::string message) const {
  if (blocks_.empty() || message.size() <= kRepeatedValueBytes) return message;
  // Where the message holds a remembered block, as [start, end) stretches:
  // a repeated value shows as blocks that follow each other.
  struct Stretch {
    std::size_t start, end;
  };
  std::vector<Stretch> repeats;
  static const std::uint64_t weight = leaving_weight();
  std::uint64_t hash = block_hash(std::string_view(message).substr(0, kRepeatBlockBytes));
  for (std::size_t at = 0;; ++at) {
    if (std::ranges::binary_search(blocks_, hash)) {
      if (!repeats.empty() && at <= repeats.back().end) repeats.back().end = at + kRepeatBlockBytes;
      else repeats.push_back({at, at + kRepeatBlockBytes});
    }
    if (at + kRepeatBlockBytes >= message.size()) break;
    hash = (hash - folded(message[at]) * weight) * kBase + folded(message[at + kRepeatBlockBytes]);
  }
  std::string out;
  std::size_t copied = 0;
  for (const auto& [start, end] : repeats) {
    if (end - start <= kRepeatedValueBytes) continue;
    std::size_t keep = start + kRepeatBlockBytes, resume = end;
    while (keep > start && continues_sequence(message[keep])) --keep;
    while (resume < message.size() && continues_sequence(message[resume])) ++resume;
    out.append(message, copied, keep - copied);
    out += "…";
    copied = resume;
  }
  if (copied == 0) return message;
  out.append(message, copied);
  return out;
}

}  // namespace quillmor::core
