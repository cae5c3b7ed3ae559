#include "tui/screen.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "util/fd.hpp"
#include "util/strings.hpp"

namespace tui {

const char* const kReset = "\x1b[0m";
const char* const kHideCursor = "\x1b[?25l";
const char* const kShowCursor = "\x1b[?25h";

namespace {

// Reads one byte; false at end of input or on a read error.
bool readByte(int fd, unsigned char& c) {
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// True when another byte arrives within ms (an escape sequence goes on).
bool moreWithin(int fd, int ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The byte length of the character at s[i]: an invalid byte stands alone.
std::size_t characterAt(const std::string& s, std::size_t i) {
    char32_t cp = 0;
    const std::size_t len = util::decodeUtf8(s, i, cp);
    return len == 0 ? 1 : len;
}

}  // namespace

KeyEvent readKey(int fd) {
    unsigned char c;
    if (!readByte(fd, c)) return {Key::Eof, {}};
    switch (c) {
        case 0x03: return {Key::Abort, "ctrl+c"};
        case '\r':
        case '\n': return {Key::Enter, {}};
        case '\t': return {Key::Tab, {}};
        case 0x7f:
        case 0x08: return {Key::Backspace, {}};
        case 0x15: return {Key::ClearLine, {}};  // Ctrl+U
        default: break;
    }
    if (c == 0x1b) {
        // A lone Esc aborts; Esc followed by more bytes is a key sequence.
        if (!moreWithin(fd, 40)) return {Key::Abort, "esc"};
        unsigned char kind;
        if (!readByte(fd, kind)) return {Key::Abort, "esc"};
        if (kind != '[' && kind != 'O') return {Key::None, {}};  // Alt+key: ignored
        std::string seq;
        unsigned char b;
        while (readByte(fd, b)) {
            seq += static_cast<char>(b);
            if (b >= 0x40 && b <= 0x7e) break;  // final byte
        }
        if (seq == "A") return {Key::Up, {}};
        if (seq == "B") return {Key::Down, {}};
        if (seq == "Z") return {Key::BackTab, {}};
        return {Key::None, {}};
    }
    if (c < 0x20) return {Key::None, {}};
    std::string text(1, static_cast<char>(c));
    // Complete a UTF-8 sequence: its lead byte tells how many bytes follow.
    int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    for (int i = 0; i < extra; ++i) {
        unsigned char b;
        if (!readByte(fd, b)) break;
        text += static_cast<char>(b);
    }
    return {Key::Char, text};
}

int terminalWidth(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

int columns(const std::string& s) {
    int n = 0;
    for (std::size_t i = 0; i < s.size(); i += characterAt(s, i)) ++n;
    return n;
}

std::string tail(const std::string& s, int max) {
    int over = columns(s) - std::max(max, 0);
    std::size_t i = 0;
    for (; over > 0 && i < s.size(); --over) i += characterAt(s, i);
    return s.substr(i);
}

std::string head(const std::string& s, int max) {
    std::size_t i = 0;
    for (int n = 0; n < max && i < s.size(); ++n) i += characterAt(s, i);
    return s.substr(0, i);
}

void dropLastCharacter(std::string& s) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < s.size(); i += characterAt(s, i)) last = i;
    s.resize(s.empty() ? 0 : last);
}

void draw(int fd, const std::string& text) {
    // A terminal that went away leaves nothing sensible to do.
    (void)util::writeAll(fd, text);
}

TerminalSession::TerminalSession(int inFd, int outFd)
    : m_raw(inFd, util::LeaveText{outFd, std::string(kReset) + kShowCursor}) {
    draw(outFd, kHideCursor);
}

}  // namespace tui
