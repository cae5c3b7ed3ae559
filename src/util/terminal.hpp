#pragma once
// Terminal helpers: no-echo line input and raw mode for our own forms.

#include <termios.h>
#include <string>

#include "util/result.hpp"

namespace util {

bool isTerminal(int fd);

/// Reads one line from standard input up to and including '\n' and returns it
/// without the line break. When standard input is a terminal the typed text
/// is not echoed (a line break is echoed after it). End of input before a
/// line break is the error "EOF"; other read failures give the OS reason.
Result<std::string> readLineNoEcho();

/// Reads one line from standard input (echo untouched); same errors.
Result<std::string> readLine();

/// Puts a terminal into raw mode for as long as it lives, restoring the
/// previous settings on every exit path.
class RawMode {
public:
    explicit RawMode(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    bool active() const { return m_active; }

private:
    int m_fd;
    bool m_active = false;
    struct termios m_saved {};
};

}  // namespace util
