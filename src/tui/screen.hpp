#pragma once
// What every interactive view of the terminal shares: a session that puts the
// terminal in raw mode and restores it on every way out (signals included),
// key events read from raw input, and the width of UTF-8 text in columns.

#include <string>

#include "util/terminal.hpp"

namespace tui {

/// Escape sequences the views draw with (256-colour styles).
extern const char* const kReset;
extern const char* const kHideCursor;
extern const char* const kShowCursor;

enum class Key { None, Char, Enter, Tab, BackTab, Up, Down, Backspace, ClearLine, Abort, Eof };

/// One key press. For Key::Char, text holds the bytes typed (a whole UTF-8
/// character); for Key::Abort, which key it was: "ctrl+c" or "esc".
struct KeyEvent {
    Key key = Key::None;
    std::string text;
};

/// Reads the next key from fd in raw mode: Ctrl+C and a lone Esc give Abort,
/// arrow keys Up/Down, Shift+Tab BackTab; other control keys give None.
KeyEvent readKey(int fd);

/// The terminal's width in columns, or 80 when fd is not a terminal.
int terminalWidth(int fd);

/// Display width of UTF-8 text, one column per character (an invalid byte
/// counts as one).
int columns(const std::string& s);
/// The first max columns of s.
std::string head(const std::string& s, int max);
/// The last max columns of s (a long input scrolls to its end).
std::string tail(const std::string& s, int max);
/// Removes the last character of s.
void dropLastCharacter(std::string& s);

/// Writes text to fd; a terminal that went away is not an error here.
void draw(int fd, const std::string& text);

/// Puts the terminal at inFd in raw mode and hides the cursor on outFd for
/// its lifetime. On every way out (SIGINT, SIGTERM, SIGHUP and SIGQUIT
/// included, through util::RawMode) styles are reset, the cursor is shown and
/// the terminal's settings come back.
class TerminalSession {
public:
    TerminalSession(int inFd, int outFd);
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

private:
    util::RawMode m_raw;
};

}  // namespace tui
