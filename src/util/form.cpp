/*
 * Runs an interactive terminal form of text inputs and option lists, one field at a time, and
 * writes the answers back only when the last field is confirmed. addInput and addSelect queue
 * fields. run holds a TerminalSession for raw mode, then loops: render builds the lines for fields
 * up to the active one, draw paints them over the previous frame, readKey turns raw bytes into a
 * key event, and the switch edits the active field or moves between fields. The signal handler and
 * TerminalSession share g_saved, g_ttyFd and g_outFd so an interrupt still restores the terminal.
 */
#include "util/form.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>

#include "util/terminal.hpp"

namespace util {

// The failure text run returns on Esc or Ctrl+C; end of input fails with a different text, so the
// two can be told apart.
const char* const kFormAborted = "user aborted";

namespace {

// 256-colour styles.
const char* const kTitle = "\x1b[1;38;5;99m";
const char* const kDescription = "\x1b[38;5;243m";
const char* const kSelected = "\x1b[38;5;212m";
const char* const kValue = "\x1b[38;5;212m";
const char* const kError = "\x1b[38;5;203m";
const char* const kHelp = "\x1b[38;5;241m";
const char* const kBar = "\x1b[38;5;99m";
const char* const kReset = "\x1b[0m";
const char* const kHideCursor = "\x1b[?25l";
const char* const kShowCursor = "\x1b[?25h";

enum class Key { None, Char, Enter, Tab, BackTab, Up, Down, Backspace, ClearLine, Abort, Eof };

struct KeyEvent {
    Key key = Key::None;
    std::string text;  // Key::Char: the bytes typed
};

// Loops because write may take only part of the buffer; EINTR retries, and any other error drops
// the rest silently.
void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the terminal went away; nothing sensible to do
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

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

// Maps one key press to an event; unknown control bytes and escape sequences give Key::None, which
// run ignores but still redraws.
KeyEvent readKey(int fd) {
    unsigned char c;
    if (!readByte(fd, c)) return {Key::Eof, {}};
    switch (c) {
        case 0x03: return {Key::Abort, {}};  // Ctrl+C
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
        if (!moreWithin(fd, 40)) return {Key::Abort, {}};
        unsigned char kind;
        if (!readByte(fd, kind)) return {Key::Abort, {}};
        if (kind != '[' && kind != 'O') return {Key::None, {}};  // Alt+key: ignored
        std::string seq;
        unsigned char b;
        // Collects parameter bytes up to the final byte in 0x40..0x7e: Up sends ESC [ A, giving
        // "A", and Shift+Tab gives "Z"; a modified key such as "1;5A" matches nothing and is
        // ignored.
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
    // Complete a UTF-8 sequence.
    int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    for (int i = 0; i < extra; ++i) {
        unsigned char b;
        if (!readByte(fd, b)) break;
        text += static_cast<char>(b);
    }
    return {Key::Char, text};
}

// Display width of UTF-8 text, one column per code point.
int columns(const std::string& s) {
    int n = 0;
    for (unsigned char c : s) {
        // Continuation bytes (10xxxxxx) start no code point, so "héllo" counts 5 though it is 6
        // bytes.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Keeps the last max columns of s (a long input scrolls to its end).
std::string tail(const std::string& s, int max) {
    // Steps past whole code points from the front: "héllo" with max 3 has over 2, skips "h" then
    // both bytes of "é", and returns "llo".
    int over = columns(s) - max;
    if (over <= 0) return s;
    std::size_t i = 0;
    while (over > 0 && i < s.size()) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --over;
    }
    return s.substr(i);
}

// Cuts s to max columns.
std::string head(const std::string& s, int max) {
    if (columns(s) <= max) return s;
    std::size_t i = 0;
    int n = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the start of code point max+1, so a multi-byte character is never split:
            // "héllo" with max 2 returns "hé".
            if (n == max) break;
            ++n;
        }
        ++i;
    }
    return s.substr(0, i);
}

void dropLastCodePoint(std::string& s) {
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.back());
        // Pops continuation bytes until a lead byte is popped, so Backspace removes one whole
        // character.
        s.pop_back();
        if ((c & 0xC0) != 0x80) break;
    }
}

int terminalWidth(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    // Falls back to 80 columns when the size query fails or reports zero, as for a pipe.
    return 80;
}

// Restores the terminal when a signal ends the process while the form runs.
struct termios g_saved;
int g_ttyFd = -1;
int g_outFd = -1;

extern "C" void restoreAndReraise(int sig) {
    // Uses tcsetattr and ::write directly, not writeAll, and only when the session recorded a
    // terminal and an output.
    if (g_ttyFd >= 0) ::tcsetattr(g_ttyFd, TCSANOW, &g_saved);
    if (g_outFd >= 0) {
        const char msg[] = "\x1b[0m\x1b[?25h\r\n";
        ssize_t ignored = ::write(g_outFd, msg, sizeof msg - 1);
        (void)ignored;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Puts the terminal in raw mode and hides the cursor for its lifetime; the
// destructor (and the signal handlers it installs) put everything back.
class TerminalSession {
public:
    TerminalSession(int inFd, int outFd) : m_outFd(outFd) {
        // The mode is saved into g_saved before RawMode is made, so the handler restores the mode
        // from before raw mode.
        if (::isatty(inFd) && ::tcgetattr(inFd, &g_saved) == 0) {
            g_ttyFd = inFd;
        }
        g_outFd = outFd;
        struct sigaction sa {};
        sa.sa_handler = restoreAndReraise;
        sigemptyset(&sa.sa_mask);
        // Handlers go in before raw mode starts, so no signal can arrive in raw mode without a
        // restoring handler; the old ones are kept in m_old.
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &sa, &m_old[i]);
        }
        m_raw = std::make_unique<RawMode>(inFd);
        writeAll(m_outFd, kHideCursor);
    }
    ~TerminalSession() {
        writeAll(m_outFd, std::string(kReset) + kShowCursor);
        // Raw mode ends before the old handlers return, so a signal in between is still handled by
        // restoreAndReraise.
        m_raw.reset();
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &m_old[i], nullptr);
        }
        g_ttyFd = -1;
        g_outFd = -1;
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

private:
    static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    int m_outFd;
    std::array<struct sigaction, 4> m_old{};
    std::unique_ptr<RawMode> m_raw;
};

}  // namespace

Form& Form::addInput(std::string title, std::string description, std::string* value, Validator validate) {
    Field f;
    f.kind = Field::Kind::Input;
    f.title = std::move(title);
    f.description = std::move(description);
    f.target = value;
    f.validate = std::move(validate);
    // The field starts from the target's current text, so a prefilled value can be edited.
    f.text = value ? *value : std::string();
    m_fields.push_back(std::move(f));
    return *this;
}

Form& Form::addSelect(std::string title, std::string description, std::vector<FormOption> options, std::string* value,
                      int height) {
    Field f;
    f.kind = Field::Kind::Select;
    f.title = std::move(title);
    f.description = std::move(description);
    f.options = std::move(options);
    f.target = value;
    f.height = std::max(height, 3);
    // No break: with duplicate values the last matching option is selected.
    for (std::size_t i = 0; value && i < f.options.size(); ++i) {
        if (f.options[i].value == *value) f.cursor = static_cast<int>(i);
    }
    m_fields.push_back(std::move(f));
    return *this;
}

int Form::visibleRows(const Field& f) {
    // The title line and, when present, the description line count against height: height 5 with a
    // description leaves 3 rows, then capped by the option count and never below 1.
    int rows = f.height - 1 - (f.description.empty() ? 0 : 1);
    return std::max(1, std::min(rows, static_cast<int>(f.options.size())));
}

std::vector<std::string> Form::render(std::size_t active, bool finished, int width) const {
    // Four columns go to the bar and margin; a terminal narrower than 14 still gets 10.
    const int room = std::max(width - 4, 10);
    const std::string bar = std::string(kBar) + "┃ " + kReset;
    std::vector<std::string> lines;
    // Fields after the active one are not drawn yet.
    for (std::size_t i = 0; i <= active && i < m_fields.size(); ++i) {
        const Field& f = m_fields[i];
        if (i < active || finished) {
            // An answered field shrinks to one line.
            std::string answer = f.kind == Field::Kind::Input ? f.text
                                 : f.options.empty()          ? std::string()
                                                              : f.options[f.cursor].label;
            // Title and answer share the row, each cut to half the room.
            lines.push_back(std::string("  ") + kTitle + head(f.title, room / 2) + kReset + " " + kValue +
                            head(answer, room / 2) + kReset);
            continue;
        }
        lines.push_back(bar + kTitle + head(f.title, room) + kReset);
        if (!f.description.empty()) lines.push_back(bar + kDescription + head(f.description, room) + kReset);
        if (f.kind == Field::Kind::Input) {
            // The input shows its last room-3 columns with a reverse-video space standing for the
            // cursor.
            lines.push_back(bar + kSelected + "> " + kReset + tail(f.text, room - 3) + "\x1b[7m \x1b[0m");
        } else {
            const int rows = visibleRows(f);
            for (int r = 0; r < rows; ++r) {
                // offset is the first visible option; run keeps cursor within
                // offset..offset+rows-1.
                int idx = f.offset + r;
                if (idx >= static_cast<int>(f.options.size())) break;
                bool sel = idx == f.cursor;
                lines.push_back(bar + (sel ? std::string(kSelected) + "> " : std::string("  ")) +
                                head(f.options[idx].label, room - 2) + kReset);
            }
        }
        if (!f.error.empty()) lines.push_back(bar + kError + "* " + head(f.error, room - 2) + kReset);
        lines.push_back(
            std::string(kHelp) +
            (f.kind == Field::Kind::Select ? "↑/↓ move • enter select • esc cancel" : "enter confirm • esc cancel") +
            kReset);
    }
    return lines;
}

Result<void> Form::run(int inFd, int outFd) {
    if (m_fields.empty()) return ok();
    TerminalSession session(inFd, outFd);
    const int width = terminalWidth(outFd);

    std::size_t drawn = 0;  // lines of the previous frame
    auto draw = [&](std::size_t active, bool finished) {
        // No trailing newline is written, so the cursor sits on the frame's last line: with 5
        // lines drawn it moves up 4 and clears to the end of the screen.
        std::string frame = "\r";
        if (drawn > 1) frame += "\x1b[" + std::to_string(drawn - 1) + "A";
        frame += "\x1b[J";
        auto lines = render(active, finished, width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            frame += lines[i];
            if (i + 1 < lines.size()) frame += "\r\n";
        }
        drawn = lines.size();
        writeAll(outFd, frame);
    };
    auto clear = [&] {
        std::string frame = "\r";
        if (drawn > 1) frame += "\x1b[" + std::to_string(drawn - 1) + "A";
        writeAll(outFd, frame + "\x1b[J");
        drawn = 0;
    };

    std::size_t active = 0;
    for (;;) {
        draw(active, false);
        Field& f = m_fields[active];
        KeyEvent ev = readKey(inFd);
        if (ev.key == Key::Abort || ev.key == Key::Eof) {
            // Leave what was answered on screen, drop the open field.
            if (active > 0) {
                // Redraws fields up to the one before, all collapsed, so answered fields stay and
                // the open field disappears; targets stay unchanged.
                draw(active - 1, true);
                writeAll(outFd, "\r\n");
            } else {
                clear();
            }
            return fail(ev.key == Key::Abort ? kFormAborted : "unexpected end of input");
        }
        switch (ev.key) {
            case Key::Enter:
            case Key::Tab:
                if (f.kind == Field::Kind::Input && f.validate) {
                    // Only inputs with a validator are checked, and only when moving forward; a
                    // non-empty message keeps the field open and is shown under it.
                    f.error = f.validate(f.text);
                    if (!f.error.empty()) break;
                }
                if (active + 1 == m_fields.size()) {
                    draw(active, true);
                    writeAll(outFd, "\r\n");
                    // Targets are written only here, after the last field is confirmed, so an
                    // abort leaves every caller variable as it was.
                    for (Field& done : m_fields) {
                        if (!done.target) continue;
                        if (done.kind == Field::Kind::Input) {
                            *done.target = done.text;
                        } else if (!done.options.empty()) {
                            *done.target = done.options[done.cursor].value;
                        }
                    }
                    return ok();
                }
                ++active;
                break;
            case Key::BackTab:
                // Going back keeps the earlier field's text and error.
                if (active > 0) --active;
                break;
            case Key::Up:
            case Key::Down:
                if (f.kind == Field::Kind::Select && !f.options.empty()) {
                    int n = static_cast<int>(f.options.size());
                    f.cursor = ev.key == Key::Up ? std::max(0, f.cursor - 1) : std::min(n - 1, f.cursor + 1);
                }
                break;
            case Key::Backspace:
                if (f.kind == Field::Kind::Input) {
                    dropLastCodePoint(f.text);
                    f.error.clear();
                }
                break;
            case Key::ClearLine:
                if (f.kind == Field::Kind::Input) {
                    f.text.clear();
                    f.error.clear();
                }
                break;
            case Key::Char:
                if (f.kind == Field::Kind::Input) {
                    f.text += ev.text;
                    f.error.clear();
                } else if (ev.text == "k" || ev.text == "j") {
                    int n = static_cast<int>(f.options.size());
                    f.cursor = ev.text == "k" ? std::max(0, f.cursor - 1) : std::min(n - 1, f.cursor + 1);
                }
                break;
            default: break;
        }
        // Keep the cursor of a list inside its visible window.
        if (f.kind == Field::Kind::Select) {
            const int rows = visibleRows(f);
            // Scrolls the window the least needed: with 3 rows and offset 0, moving the cursor to
            // 3 sets offset to 1.
            if (f.cursor < f.offset) f.offset = f.cursor;
            if (f.cursor >= f.offset + rows) f.offset = f.cursor - rows + 1;
        }
    }
}

}  // namespace util
