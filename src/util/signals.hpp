#pragma once
// Taking signals synchronously instead of in a handler: the signals a
// session ends on are blocked from construction on and read from a
// descriptor (for a poll loop) or by a timed wait, so none is lost between
// two checks and none runs its default action while the session cleans up.

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <string>

namespace util {

/// True when sig's disposition is "ignore" (as `nohup` or a shell's
/// `trap '' HUP` leave it): such a signal was meant not to reach the process.
bool signalIgnored(int sig);

/// Catches a set of signals for its lifetime, on this thread (the process is
/// single-threaded where it is used).
class SignalCatcher {
public:
    /// Blocks every signal in `signals` whose disposition is not "ignore"
    /// (an ignored one is left alone, so `nohup` keeps working), and opens a
    /// descriptor that is readable while one of them is pending.
    explicit SignalCatcher(std::initializer_list<int> signals);
    /// Until a signal has been taken, restores the earlier signal mask. Once
    /// one has been taken the process is ending: the signals stay blocked, so
    /// a second Ctrl+C during the shutdown cannot end it by the default action.
    ~SignalCatcher();
    SignalCatcher(const SignalCatcher&) = delete;
    SignalCatcher& operator=(const SignalCatcher&) = delete;

    /// Whether sig is one this catcher takes.
    bool catches(int sig) const;
    /// A descriptor that polls readable while a caught signal is pending
    /// (-1 when none could be opened; take() and wait() still work).
    int fd() const { return m_fd; }
    /// The pending caught signal, taken, or 0 when none is pending.
    int take();
    /// Waits up to timeout for a caught signal; returns it, or 0 on timeout.
    int wait(std::chrono::milliseconds timeout);
    /// Waits until a caught signal arrives and returns it.
    int wait();
    /// The first signal taken so far, or 0.
    int taken() const { return m_taken; }

private:
    int record(int sig);

    sigset_t m_set{};
    sigset_t m_old{};
    int m_fd = -1;
    int m_taken = 0;
};

/// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP, as
/// Go names signals.
std::string signalDescription(int sig);

}  // namespace util
