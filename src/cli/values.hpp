#pragma once
// Flag values read the way Go's strconv reads them, so a bad value is
// refused with the message users of Go-style command lines know.

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace cli {

/// Reads a signed integer of bitSize bits (8 to 64) as strconv.ParseInt with
/// base 0 does: an optional sign, then decimal, 0x hex, 0o or leading-0
/// octal, or 0b binary, with underscores only between digits of a prefixed
/// or decimal number. Fails with "strconv.ParseInt: parsing "<s>": invalid
/// syntax" or "...: value out of range".
util::Result<std::int64_t> parseGoInt(std::string_view s, int bitSize);

/// Reads 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; fails
/// with "strconv.ParseBool: parsing "<s>": invalid syntax".
util::Result<bool> parseGoBool(std::string_view s);

}  // namespace cli
