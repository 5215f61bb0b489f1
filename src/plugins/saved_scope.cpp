/*
 * Reads and writes the saved-scope byte layout. Reader keeps a cursor over the bytes and reads
 * 64-bit little-endian numbers and length-prefixed UTF-8 lists. put_number and put_list write the
 * same layout. decode_saved_scope reads the allowed list and then the forbidden list, the order
 * encode_saved_scope writes them in.
 */
#include "plugins/saved_scope.h"

#include <optional>

#include "core/text.h"

namespace quillmor::plugins {

namespace {
class Reader {
 public:
  explicit Reader(core::ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> number() {
    // Subtracting from the size never underflows, because the cursor moves only after such a
    // check.
    if (bytes_.size() - at_ < 8) return std::nullopt;
    std::uint64_t value = 0;
    // Bytes are combined from the last to the first, so the first byte is the least significant:
    // 01 00 00 00 00 00 00 00 reads as 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes_[at_ + static_cast<std::size_t>(i)];
    at_ += 8;
    return value;
  }

  std::optional<std::vector<std::string>> list() {
    auto count = number();
    if (!count) return std::nullopt;
    std::vector<std::string> entries;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto length = number();
      // Checking the length against the bytes left, before the cast, rejects lengths beyond the
      // buffer even when they exceed size_t.
      if (!length || *length > bytes_.size() - at_) return std::nullopt;
      std::string entry(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(*length));
      if (!core::is_valid_utf8(entry)) return std::nullopt;
      at_ += static_cast<std::size_t>(*length);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

 private:
  core::ByteView bytes_;
  std::size_t at_ = 0;
};

void put_number(core::Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_list(core::Bytes& out, const std::vector<std::string>& entries) {
  put_number(out, entries.size());
  for (const auto& entry : entries) {
    put_number(out, entry.size());
    out.insert(out.end(), entry.begin(), entry.end());
  }
}
}  // namespace

std::optional<SavedScope> decode_saved_scope(core::ByteView bytes) {
  Reader reader(bytes);
  auto allowed = reader.list();
  if (!allowed) return std::nullopt;
  auto forbidden = reader.list();
  if (!forbidden) return std::nullopt;
  return SavedScope{std::move(*allowed), std::move(*forbidden)};
}

core::Bytes encode_saved_scope(const SavedScope& scope) {
  core::Bytes out;
  put_list(out, scope.allowed);
  put_list(out, scope.forbidden);
  return out;
}

}  // namespace quillmor::plugins
