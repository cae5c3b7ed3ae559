#pragma once
// A stand-in for a hostile Postgres server: it listens on 127.0.0.1 (a
// random port, its own thread), declines TLS, records the start-up packet,
// asks for a clear-text password and records whatever comes back, then
// closes; or, given an error text, answers the start-up with that error.
// Enough to see which values a client offers to a server and what it shows
// of the server's answer.

#include <mutex>
#include <string>

#include "support/loopback_listener.hpp"

namespace testsupport {

class PgListener {
public:
    explicit PgListener(std::string errorText = "");

    int port() const { return m_listener.port(); }
    /// Every byte received on every connection so far.
    std::string received() const;

private:
    void serve(int fd);

    std::string m_errorText;
    mutable std::mutex m_mutex;
    std::string m_received;
    LoopbackListener m_listener;  // last: its thread uses the members above
};

}  // namespace testsupport
