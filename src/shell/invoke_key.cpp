/*
 * Creates a random key for each launch and checks candidate keys against it with a comparison that
 * takes constant time.
 */
#include "shell/invoke_key.h"

#include "core/crypto.h"
#include "core/random.h"

namespace quillmor::shell {

InvokeKey::InvokeKey() : key_(core::random_hex(32)) {}

bool InvokeKey::matches(std::string_view candidate) const { return core::constant_time_equal(key_, candidate); }

}  // namespace quillmor::shell
