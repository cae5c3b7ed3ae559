#pragma once
// The one way text leaves the process. Progress goes to standard output,
// flushed at once so it stays in order with what child processes print;
// diagnostics go to standard error. A failed write (a reader that went away,
// a full disk) never ends the process: it is remembered and the command goes
// on, so servers and temp files are still cleaned up.
//
// Every message is shown escaped: a message is built from this tool's own
// words and from outside text (a server's or a database's answer, a file
// name, a name from a project file), and the tool's own words never hold a
// control character, so say, warn and sayErr turn every control character
// but the line break and the tab into a visible escape (util::printable).
// A new message cannot forget it, whatever it quotes. Only a child tool's
// own output, streamed as the tool wrote it, goes through relay/relayErr.

#include <string_view>

namespace util {

/// Writes text to standard output, control characters escaped, and flushes it.
void say(std::string_view text);

/// Writes "⚠️  <text>\n" to standard output, text escaped as by say: a
/// warning that does not stop the command.
void warn(std::string_view text);

/// Writes text to standard error, escaped as by say, and flushes it.
void sayErr(std::string_view text);

/// Writes a child tool's output (wrangler, workerd, esbuild) to standard
/// output as the tool wrote it, colours and partial lines included: what the
/// user would see running the tool by hand. Nothing of this tool's own, and
/// nothing it read from a server, a database or a file, goes through here.
void relay(std::string_view text);

/// relay for standard error.
void relayErr(std::string_view text);

/// True once a write to standard output or standard error has failed.
bool outputFailed();

}  // namespace util
