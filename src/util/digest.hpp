#pragma once
// Content digests, computed by OpenSSL's libcrypto (already on every machine
// that has libcurl), so no hash function is written by hand here.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

/// Lower-case hex SHA-256 of data (64 characters). Fails only when
/// libcrypto cannot provide the digest (no memory, a broken provider
/// configuration); a checksum is then never guessed.
Result<std::string> sha256Hex(std::string_view data);

}  // namespace util
