/*
 * Opens a listening socket on a kernel-chosen loopback port and reads the port back. A thread then
 * accepts connections and passes each one to the handler, closing it afterwards. Connections are
 * served one at a time. The destructor shuts the socket down to end the loop, then joins the
 * thread.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace testsupport {

LoopbackListener::LoopbackListener(const std::string& what, std::function<void(int fd)> handle) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A failure at any step closes the socket and throws before the thread exists.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (m_listenFd >= 0) ::close(m_listenFd);
        throw std::runtime_error(what + ": cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
    // A handler that blocks also delays the next accept and the destructor's join.
    m_thread = std::thread([this, handle = std::move(handle)] {
        while (true) {
            int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;  // shut down by the destructor
            handle(fd);
            ::close(fd);
        }
    });
}

LoopbackListener::~LoopbackListener() {
    // Shutting the listening socket down wakes accept() and ends the loop.
    ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listenFd);
}

}  // namespace testsupport
