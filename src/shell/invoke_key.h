#pragma once
// The per-launch invoke key: a random secret that the bridge script carries
// in every call, so that only pages the application injected it into can
// call commands. It is never logged.
#include <string>
#include <string_view>

namespace quillmor::shell {

class InvokeKey {
 public:
  InvokeKey();  // fresh random key
  const std::string& text() const { return key_; }
  // Constant-time comparison, so the key cannot be guessed byte by byte.
  bool matches(std::string_view candidate) const;

 private:
  std::string key_;
};

}  // namespace quillmor::shell
