#pragma once
// Waiting for SIGINT/SIGTERM without a handler: the signals are blocked from
// construction on and taken synchronously, so none is lost between the two.

#include <csignal>
#include <string>

namespace util {

class SignalWaiter {
public:
    /// Blocks SIGINT and SIGTERM for this thread from now on.
    SignalWaiter();
    /// Restores the previous signal mask.
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;
    /// Waits until SIGINT or SIGTERM arrives and returns it.
    int wait();

private:
    sigset_t m_set{};
    sigset_t m_old{};
};

/// "interrupt" for SIGINT, "terminated" for SIGTERM, as Go names signals.
std::string signalDescription(int sig);

}  // namespace util
