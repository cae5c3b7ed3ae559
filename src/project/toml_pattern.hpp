#pragma once
// Compiled patterns for reading and editing oakhollow.toml as text.

#include <string>

#include <re2/re2.h>

namespace project {

/// The pattern compiled once per distinct text and kept for the process.
/// Latin-1 mode makes every byte one character, so any file content (valid
/// UTF-8 or not) is searched byte for byte and captures come back unchanged.
/// Safe to call from several threads.
const RE2& cachedPattern(const std::string& pattern);

}  // namespace project
