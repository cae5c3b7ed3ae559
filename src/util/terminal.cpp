#include "util/terminal.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace util {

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
    if (!isTerminal(0)) return readLine();
    struct termios saved {};
    if (::tcgetattr(0, &saved) != 0) return readLine();
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    auto line = readLine();
    ::tcsetattr(0, TCSAFLUSH, &saved);
    return line;
}

RawMode::RawMode(int fd) : m_fd(fd) {
    if (!isTerminal(fd) || ::tcgetattr(fd, &m_saved) != 0) return;
    struct termios raw = m_saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_active = ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
}

RawMode::~RawMode() {
    if (m_active) ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
}

}  // namespace util
