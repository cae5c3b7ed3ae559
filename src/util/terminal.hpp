#pragma once
// Terminal helpers: no-echo line input and raw mode for our own forms, both
// built on one guard that puts the terminal back on every exit path.

#include <termios.h>

#include <functional>
#include <string>

#include "util/result.hpp"

namespace util {

bool isTerminal(int fd);

/// Reads one line from standard input up to and including '\n' and returns it
/// without the line break. When standard input is a terminal the typed text
/// is not echoed (a line break is echoed after it), and echo comes back
/// however the read ends, a signal included. End of input before a line
/// break is the error "EOF"; other read failures give the OS reason.
Result<std::string> readLineNoEcho();

/// Reads one line from standard input (echo untouched); same errors.
Result<std::string> readLine();

/// Text a guard writes to an output descriptor each time it restores the
/// terminal (say, styles reset and the cursor shown again). fd -1 or an
/// empty text writes nothing.
struct LeaveText {
    int fd = -1;
    std::string text;
};

/// Changes a terminal's settings for as long as it lives and restores the
/// previous ones when it goes out of scope, and also when SIGINT, SIGTERM,
/// SIGHUP or SIGQUIT arrives meanwhile: the settings are put back, then the
/// signal takes the course it had before (ending the process, or the
/// handler that was installed). Signals whose disposition was "ignore" are
/// left alone. Does nothing to settings or signals when fd is not a terminal.
///
/// The leave text is written when the guard goes out of scope, whether or not
/// fd is a terminal, so a view drawn on any output is closed the same way. On
/// a signal it is written after the settings are back, followed by "\r\n" so
/// the shell's prompt starts on a line of its own. One guard at a time
/// handles signals: a guard made while another lives leaves them, and their
/// leave text, to the outer one.
class TerminalGuard {
public:
    TerminalGuard(int fd, const std::function<void(struct termios&)>& change, LeaveText leave = {});
    ~TerminalGuard();
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    /// True when the new settings are in force.
    bool active() const { return m_active; }

private:
    int m_fd;
    LeaveText m_leave;
    bool m_active = false;
    bool m_handlesSignals = false;
    struct termios m_saved {};
};

/// Puts a terminal into raw mode for as long as it lives, restoring the
/// previous settings (and writing the leave text) on every exit path, see
/// TerminalGuard.
class RawMode {
public:
    explicit RawMode(int fd, LeaveText leave = {});
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    bool active() const { return m_guard.active(); }

private:
    TerminalGuard m_guard;
};

}  // namespace util
