/*
 * Blocks a chosen set of signals and takes them synchronously, by timed wait, blocking wait or a
 * signalfd descriptor. It remembers the first signal taken, and that signal decides whether the
 * destructor restores the old mask.
 */
#include "util/signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace util {

bool signalIgnored(int sig) {
    struct sigaction current {};
    // Only reads the disposition; a failed query counts as not ignored.
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

SignalCatcher::SignalCatcher(std::initializer_list<int> signals) {
    sigemptyset(&m_set);
    // A blocked signal is queued even when its disposition is "ignore", so
    // one that started out ignored must stay out of the set altogether.
    for (int sig : signals) {
        if (!signalIgnored(sig)) sigaddset(&m_set, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    m_fd = ::signalfd(-1, &m_set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalCatcher::~SignalCatcher() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_taken == 0) ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

bool SignalCatcher::catches(int sig) const {
    return sigismember(&m_set, sig) == 1;
}

int SignalCatcher::record(int sig) {
    // Only the first signal sticks; sigtimedwait's -1 on timeout becomes 0.
    if (sig > 0 && m_taken == 0) m_taken = sig;
    return sig > 0 ? sig : 0;
}

int SignalCatcher::take() {
    return wait(std::chrono::milliseconds(0));
}

int SignalCatcher::wait(std::chrono::milliseconds timeout) {
    // Negative timeouts act as zero, so take() only polls; 1500 ms becomes 1 s plus 500000000 ns.
    const long long ms = timeout.count() < 0 ? 0 : timeout.count();
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    int sig = 0;
    do {
        sig = ::sigtimedwait(&m_set, nullptr, &ts);
    } while (sig < 0 && errno == EINTR);
    return record(sig);
}

int SignalCatcher::wait() {
    int sig = 0;
    while (::sigwait(&m_set, &sig) != 0) {
    }
    return record(sig);
}

std::string signalDescription(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGKILL: return "killed";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        case SIGPIPE: return "broken pipe";
        // An unlisted signal gets its number, e.g. 10 gives "signal 10".
        default: return "signal " + std::to_string(sig);
    }
}

}  // namespace util
