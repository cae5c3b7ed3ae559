#pragma once
// Waiting for a freshly started `wrangler dev` server to come up. Servers that
// share a state directory (.wrangler/state next to their configuration) must
// not start their runtimes at the same moment: the runtimes open the same
// SQLite files and the late one fails with SQLITE_BUSY. Starting the next
// server once the previous one answers HTTP avoids that.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace devserver {

/// A request wrangler queues until the worker's runtime is up and that the
/// local runtime answers itself (400) without running the user's code; the
/// log line of /cdn-cgi/ requests is not printed either.
constexpr const char* kReadinessPath = "/cdn-cgi/local/platform-proxy";

/// Waits up to timeoutMs for SIGINT/SIGTERM; returns the signal or 0.
using SignalPoll = std::function<int(int timeoutMs)>;

enum class ReadyOutcome {
    Answered,     ///< something answered HTTP on the port
    Exited,       ///< the server process ended first
    TimedOut,     ///< neither within the time allowed
    Interrupted,  ///< a signal arrived; see ReadyResult::signal
};

struct ReadyResult {
    ReadyOutcome outcome = ReadyOutcome::TimedOut;
    int signal = 0;
};

/// Polls http://localhost:port (IPv4, then IPv6 loopback) until an HTTP answer
/// arrives, the child `pid` exits (it is not reaped), the time runs out, or
/// pollSignal reports a signal.
ReadyResult waitUntilServing(pid_t pid, int port, std::chrono::milliseconds timeout, const SignalPoll& pollSignal);

}  // namespace devserver
