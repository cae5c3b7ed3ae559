#pragma once
// A server that stops sending: each connection gets `head` (possibly empty)
// and then one more byte every `every` milliseconds, for as long as the
// client stays, the way a stalled or hostile server keeps a call open.

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class TrickleServer {
public:
    explicit TrickleServer(std::string head, int everyMs = 1000);
    ~TrickleServer();
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    /// "http://127.0.0.1:<port>".
    std::string url() const;
    int port() const { return m_port; }

private:
    void serve();

    std::string m_head;
    int m_everyMs;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testsupport
