#include "util/terminal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "util/fd.hpp"
#include "util/strings.hpp"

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
int g_leaveFd = -1;
std::string g_leaveText;  // already ends in the line break a signal adds
volatile sig_atomic_t g_armed = 0;

// write(2) only, as a signal handler may call nothing else here.
void writeFromHandler(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void putBackHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

extern "C" void restoreTerminalAndResignal(int sig) {
    // The handler that runs next may go on with the program, which must find
    // errno as it was.
    const int savedErrno = errno;
    if (g_armed) {
        ::tcsetattr(g_fd, TCSANOW, &g_saved);
        if (g_leaveFd >= 0) writeFromHandler(g_leaveFd, g_leaveText.data(), g_leaveText.size());
    }
    g_armed = 0;
    putBackHandlers();
    // The signal is blocked while this handler runs; raised again it is
    // delivered as soon as the handler returns, to what was there before.
    ::raise(sig);
    errno = savedErrno;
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
            return fail("read /dev/stdin: " + osReason(errno));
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

TerminalGuard::TerminalGuard(int fd, const std::function<void(struct termios&)>& change, LeaveText leave)
    : m_fd(fd), m_leave(std::move(leave)) {
    if (m_leave.text.empty()) m_leave.fd = -1;
    if (!isTerminal(fd) || ::tcgetattr(fd, &m_saved) != 0) return;
    if (!g_armed) {
        g_saved = m_saved;
        g_fd = fd;
        // Set before the handlers go in, and left alone while they are in.
        g_leaveFd = m_leave.fd;
        g_leaveText = m_leave.fd >= 0 ? m_leave.text + "\r\n" : std::string();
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
    // Written while the view's settings still hold, as it was drawn under them.
    if (m_leave.fd >= 0) (void)writeAll(m_leave.fd, m_leave.text);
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

RawMode::RawMode(int fd, LeaveText leave)
    : m_guard(
          fd,
          [](struct termios& raw) {
              raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
              raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
              raw.c_cflag |= CS8;
              raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
              raw.c_cc[VMIN] = 1;
              raw.c_cc[VTIME] = 0;
          },
          std::move(leave)) {}

}  // namespace util
