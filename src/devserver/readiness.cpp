/*
 * Polls a freshly started server's port until it answers HTTP, while checking between short slices
 * whether the child has exited or a signal has arrived. Each attempt opens a non-blocking loopback
 * connection, IPv4 first and then IPv6. It sends one GET for kReadinessPath and waits in 100 ms
 * slices for any byte back. The Socket holder closes the descriptor however the attempt ends. The
 * child is only inspected with WNOWAIT, so whoever ends the servers can still reap it and read its
 * status.
 */
#include "devserver/readiness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace devserver {
namespace {

using Clock = std::chrono::steady_clock;

// Each connect, each wait for a reply and each pause after a refusal lasts at most this long, so
// an exit or a signal is noticed within about one slice.
constexpr int kSliceMs = 100;

// Owns one descriptor and closes it on destruction; copying is deleted, so no descriptor is closed
// twice.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Returns true once the child has ended, zombie included, without reaping it. ECHILD (pid is not,
// or is no longer, a child here) also counts as ended; any other waitid error counts as still
// running. With WNOHANG, si_pid stays 0 while the child runs, which is why info is
// zero-initialised.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by whoever ends the servers.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid != 0;
}

// Connects to the loopback address of the given family; -1 when nothing
// listens (or the connection does not complete within timeoutMs).
int connectLoopback(int family, int port, int timeoutMs) {
    // Non-blocking, so connect returns EINPROGRESS instead of blocking; the poll below then bounds
    // the wait to timeoutMs.
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t errLen = sizeof err;
        // Writable within the time means the handshake finished; SO_ERROR then tells a completed
        // connection from a refused one, and both failure and timeout close the socket.
        if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

ReadyResult waitUntilServing(pid_t pid, int port, std::chrono::milliseconds timeout, const SignalPoll& pollSignal) {
    const auto deadline = Clock::now() + timeout;
    const std::string request = std::string("GET ") + kReadinessPath + " HTTP/1.1\r\nHost: localhost:" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    // The pause between attempts is this signal poll itself; with no pollSignal it returns 0 at
    // once without waiting.
    auto interrupted = [&](int waitMs) -> int { return pollSignal ? pollSignal(waitMs) : 0; };

    while (Clock::now() < deadline) {
        if (int sig = interrupted(0)) return {ReadyOutcome::Interrupted, sig};
        if (hasExited(pid)) return {ReadyOutcome::Exited, 0};

        int fd = connectLoopback(AF_INET, port, kSliceMs);
        if (fd < 0) fd = connectLoopback(AF_INET6, port, kSliceMs);
        if (fd < 0) {
            if (int sig = interrupted(kSliceMs)) return {ReadyOutcome::Interrupted, sig};
            continue;
        }
        Socket socket(fd);
        // MSG_NOSIGNAL turns a peer that already closed into an error instead of SIGPIPE; a short
        // or failed send counts as a failed attempt.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            if (int sig = interrupted(kSliceMs)) return {ReadyOutcome::Interrupted, sig};
            continue;
        }
        // The request waits in wrangler's proxy until the runtime is up, so
        // one connection usually carries the whole wait.
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, kSliceMs);
            if (ready == 1) {
                char buf[16];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // Any byte counts as an answer and the status line is not parsed. A read of 0
                // (closed) or an error leaves the inner loop and leads to a fresh connection.
                if (n > 0) return {ReadyOutcome::Answered, 0};
                break;  // closed without an answer: try again
            }
            if (int sig = interrupted(0)) return {ReadyOutcome::Interrupted, sig};
            if (hasExited(pid)) return {ReadyOutcome::Exited, 0};
        }
        if (int sig = interrupted(kSliceMs)) return {ReadyOutcome::Interrupted, sig};
    }
    // The deadline is checked before each attempt, so a zero timeout returns TimedOut without
    // connecting even once.
    return {ReadyOutcome::TimedOut, 0};
}

}  // namespace devserver
