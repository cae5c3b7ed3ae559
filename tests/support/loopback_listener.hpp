#pragma once
// The accept loop of a hand-written test server: a socket listening on
// 127.0.0.1 (a random port) and a thread that hands each connection to a
// handler, closing it after. Destroying the listener stops accepting and
// waits for the handler in progress, so a server declares it last, after
// everything its handler uses.

#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackListener {
public:
    /// Throws std::runtime_error naming `what` when it cannot listen.
    LoopbackListener(const std::string& what, std::function<void(int fd)> handle);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return m_port; }

private:
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace testsupport
