#pragma once
// The one way text leaves the process. Progress goes to standard output,
// flushed at once so it stays in order with what child processes print;
// diagnostics go to standard error. A failed write (a reader that went away,
// a full disk) never ends the process: it is remembered and the command goes
// on, so servers and temp files are still cleaned up.

#include <string_view>

namespace util {

/// Writes text to standard output as is and flushes it.
void say(std::string_view text);

/// Writes "⚠️  <text>\n" to standard output: a warning that does not stop
/// the command.
void warn(std::string_view text);

/// Writes text to standard error as is and flushes it.
void sayErr(std::string_view text);

/// True once a write to standard output or standard error has failed.
bool outputFailed();

}  // namespace util
