#pragma once
// A server that stops sending: each connection gets `head` (possibly empty)
// and then one more byte every `every` milliseconds, for as long as the
// client stays, the way a stalled or hostile server keeps a call open.

#include <atomic>
#include <string>

#include "support/loopback_listener.hpp"

namespace testsupport {

class TrickleServer {
public:
    explicit TrickleServer(std::string head, int everyMs = 1000);
    ~TrickleServer();

    /// "http://127.0.0.1:<port>".
    std::string url() const;
    int port() const { return m_listener.port(); }

private:
    void serve(int fd);

    std::string m_head;
    int m_everyMs;
    std::atomic<bool> m_stop{false};
    LoopbackListener m_listener;  // last: its thread uses the members above
};

}  // namespace testsupport
