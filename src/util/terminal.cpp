#include "util/terminal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace util {

namespace {

// What the signal handler needs, set before the handler is installed and
// only read inside it. One guard at a time handles signals: an inner guard
// leaves the outer one's settings to be restored, which are the user's own.
constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, kSignals.size()> g_previous{};
std::array<bool, kSignals.size()> g_installed{};
struct termios g_saved {};
int g_fd = -1;
volatile sig_atomic_t g_armed = 0;

void putBackHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

extern "C" void restoreTerminalAndResignal(int sig) {
    if (g_armed) ::tcsetattr(g_fd, TCSANOW, &g_saved);
    g_armed = 0;
    putBackHandlers();
    // The signal is blocked while this handler runs; raised again it is
    // delivered as soon as the handler returns, to what was there before.
    ::raise(sig);
}

}  // namespace

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

Result<std::string> readLine() {
    std::string line;
    char c = 0;
    while (true) {
        ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read /dev/stdin: " + std::string(std::strerror(errno)));
        }
        if (n == 0) return fail("EOF");
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<std::string> readLineNoEcho() {
    TerminalGuard quiet(0, [](struct termios& t) {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        t.c_lflag |= ECHONL;
    });
    return readLine();
}

TerminalGuard::TerminalGuard(int fd, const std::function<void(struct termios&)>& change) : m_fd(fd) {
    if (!isTerminal(fd) || ::tcgetattr(fd, &m_saved) != 0) return;
    if (!g_armed) {
        g_saved = m_saved;
        g_fd = fd;
        g_armed = 1;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndResignal;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction previous {};
            if (::sigaction(kSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
            g_previous[i] = previous;
            g_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
        }
        m_handlesSignals = true;
    }
    struct termios changed = m_saved;
    change(changed);
    m_active = ::tcsetattr(fd, TCSAFLUSH, &changed) == 0;
}

TerminalGuard::~TerminalGuard() {
    if (m_active) ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    if (m_handlesSignals) {
        // A signal that came while the guard lived has already put the
        // handlers back; then there is nothing left to do.
        if (g_armed) {
            g_armed = 0;
            putBackHandlers();
        }
    }
}

RawMode::RawMode(int fd)
    : m_guard(fd, [](struct termios& raw) {
          raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
          raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
          raw.c_cflag |= CS8;
          raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
          raw.c_cc[VMIN] = 1;
          raw.c_cc[VTIME] = 0;
      }) {}

}  // namespace util
