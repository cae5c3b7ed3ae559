#include "tui/proposal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "util/strings.hpp"
#include "util/terminal.hpp"

namespace tui {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kTitle = "\x1b[1;38;5;205m";
constexpr const char* kHeading = "\x1b[38;5;86m";
constexpr const char* kFaint = "\x1b[2m";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";

// Columns a line takes: one per code point, which holds for the code and
// text a preview shows.
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

std::string repeat(const char* piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int terminalWidth(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// What a signal handler needs to put the terminal back before the process
// dies of the signal.
struct termios g_saved;
int g_ttyFd = -1;
int g_outFd = -1;

extern "C" void restoreTerminalAndReraise(int sig) {
    if (g_ttyFd >= 0) ::tcsetattr(g_ttyFd, TCSANOW, &g_saved);
    if (g_outFd >= 0) {
        const char msg[] = "\x1b[0m\x1b[?25h\r\n";
        ssize_t ignored = ::write(g_outFd, msg, sizeof msg - 1);
        (void)ignored;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Raw mode, a hidden cursor and the signal handlers for as long as the view
// runs; the destructor undoes all three.
class Session {
public:
    Session(int inFd, int outFd) : m_outFd(outFd) {
        if (::tcgetattr(inFd, &g_saved) == 0) g_ttyFd = inFd;
        g_outFd = outFd;
        struct sigaction sa {};
        sa.sa_handler = restoreTerminalAndReraise;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &m_old[i]);
        m_raw = std::make_unique<util::RawMode>(inFd);
        writeAll(m_outFd, kHideCursor);
    }
    ~Session() {
        writeAll(m_outFd, std::string(kReset) + kShowCursor);
        m_raw.reset();
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &m_old[i], nullptr);
        g_ttyFd = -1;
        g_outFd = -1;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    int m_outFd;
    std::array<struct sigaction, 4> m_old{};
    std::unique_ptr<util::RawMode> m_raw;
};

// Reads one byte, waiting at most timeoutMs (-1: no limit). 1 on a byte,
// 0 on time-out, -1 at end of input or on a read error.
int readByte(int fd, unsigned char& c, int timeoutMs) {
    for (;;) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? 1 : -1;
    }
}

// The next key press by name; empty at end of input.
std::string readKey(int fd) {
    unsigned char c = 0;
    if (readByte(fd, c, -1) != 1) return "";
    switch (c) {
        case '\r':
        case '\n': return "enter";
        case 0x03: return "ctrl+c";
        case 0x1b: {
            // A lone escape is the esc key. One followed at once by more bytes
            // starts an arrow, function or alt key, which is read whole so
            // none of its bytes counts as a key of its own.
            unsigned char next = 0;
            if (readByte(fd, next, 50) != 1) return "esc";
            if (next == '[') {
                // Parameters and intermediates up to the final byte.
                while (readByte(fd, next, 50) == 1 && !(next >= 0x40 && next <= 0x7E)) {
                }
            } else if (next == 'O') {
                (void)readByte(fd, next, 50);
            }
            return "sequence";
        }
        default: break;
    }
    std::string key(1, static_cast<char>(c));
    // The rest of a multi-byte character belongs to the same key.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    for (int i = 0; i < more && readByte(fd, c, 10) == 1; ++i) key += static_cast<char>(c);
    return key;
}

// Rows the text takes on a terminal width columns wide.
std::size_t rowsOf(const std::string& text, int width) {
    std::size_t rows = 0;
    for (const std::string& line : util::split(text, "\n")) {
        std::size_t cols = columns(line);
        rows += cols == 0 ? 1 : (cols + static_cast<std::size_t>(width) - 1) / static_cast<std::size_t>(width);
    }
    return rows;
}

// Strips colour sequences so a frame's width can be measured.
std::string plain(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && !(s[i] >= '@' && s[i] <= '~' && s[i] != '[')) ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace

bool ProposalModel::Update(const std::string& key) {
    if (key == "y" || key == "enter") {
        quitting = true;
        accepted = true;
    } else if (key == "n" || key == "esc" || key == "ctrl+c") {
        quitting = true;
    }
    return quitting;
}

std::string boxed(const std::string& text) {
    std::vector<std::string> lines = util::split(text, "\n");
    std::size_t width = 0;
    for (std::string& line : lines) {
        line = replaceAll(line, "\t", "    ");
        width = std::max(width, columns(line));
    }
    std::string out = "┌" + repeat("─", width) + "┐\n";
    for (const std::string& line : lines) {
        out += "│" + line + std::string(width - columns(line), ' ') + "│\n";
    }
    out += "└" + repeat("─", width) + "┘";
    return out;
}

std::string ProposalModel::View() const {
    if (quitting) return "";
    std::string s = std::string(kTitle) + "🚨 Error Detected" + kReset + "\n\n";
    s += err.message() + "\n\n";
    s += std::string(kHeading) + "🤖 AI Proposal:" + kReset + "\n";
    s += proposal + "\n\n";
    if (!diff.empty()) s += boxed(diff) + "\n\n";
    s += std::string(kFaint) + "Apply this fix? [y/N]" + kReset;
    return s;
}

ProposalModel initialModel(const util::Error& err, const std::string& proposal, const std::string& diff) {
    ProposalModel m;
    m.err = err;
    m.proposal = proposal;
    m.diff = diff;
    return m;
}

util::Result<void> checkTerminal(int inFd, int outFd) {
    if (!util::isTerminal(inFd)) return util::fail("standard input is not a terminal");
    if (!util::isTerminal(outFd)) return util::fail("standard output is not a terminal");
    return util::ok();
}

util::Result<bool> ShowProposal(const util::Error& err, const std::string& proposal, const std::string& diff, int inFd,
                                int outFd) {
    // Without a terminal no key can ever come: fail now rather than wait.
    if (auto usable = checkTerminal(inFd, outFd); !usable) return util::fail(usable.error());

    ProposalModel model = initialModel(err, proposal, diff);
    Session session(inFd, outFd);
    const int width = terminalWidth(outFd);
    const std::string frame = model.View();
    // Raw mode turns off the terminal's own line-break translation.
    writeAll(outFd, replaceAll(frame, "\n", "\r\n"));
    const std::size_t rows = rowsOf(plain(frame), width);

    bool ended = false;
    while (!model.quitting) {
        std::string key = readKey(inFd);
        if (key.empty()) {
            ended = true;
            break;
        }
        model.Update(key);
    }
    // The finished view is empty: erase the frame, leaving the cursor where
    // the view began.
    std::string erase = "\r";
    if (rows > 1) erase += "\x1b[" + std::to_string(rows - 1) + "A";
    writeAll(outFd, erase + "\x1b[J");
    if (ended) return util::fail("EOF");
    return model.accepted;
}

}  // namespace tui
