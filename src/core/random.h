// Random values from the operating system's cryptographically secure
// generator, for secrets, nonces and identifiers. These never fail: if the
// generator is unavailable the process aborts rather than hand out weak values.
#pragma once

#include <cstddef>
#include <string>

#include "core/bytes.h"

namespace quillmor::core {

Bytes random_bytes(std::size_t n);

// 2 * n_bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t n_bytes);

// A version 4 (random) UUID in lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

}  // namespace quillmor::core
