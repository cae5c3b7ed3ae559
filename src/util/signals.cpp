#include "util/signals.hpp"

#include <pthread.h>

namespace util {

SignalWaiter::SignalWaiter() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
}

SignalWaiter::~SignalWaiter() {
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

int SignalWaiter::wait() {
    int sig = 0;
    while (sigwait(&m_set, &sig) != 0) {
    }
    return sig;
}

std::string signalDescription(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGKILL: return "killed";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        default: return "signal " + std::to_string(sig);
    }
}

}  // namespace util
