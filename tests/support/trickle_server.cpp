#include "support/trickle_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

TrickleServer::TrickleServer(std::string head, int everyMs) : m_head(std::move(head)), m_everyMs(everyMs) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("trickle server: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

TrickleServer::~TrickleServer() {
    m_stop = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listenFd);
}

std::string TrickleServer::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void TrickleServer::serve() {
    while (!m_stop) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The request itself is not needed: whatever came is read away.
        char buf[8192];
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 1000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
        bool open = m_head.empty() || ::send(fd, m_head.data(), m_head.size(), MSG_NOSIGNAL) >= 0;
        while (open && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            // The client leaving (or sending more) ends the wait early.
            int ready = ::poll(&p, 1, m_everyMs);
            if (ready > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
            open = ::send(fd, " ", 1, MSG_NOSIGNAL) == 1;
        }
        ::close(fd);
    }
}

}  // namespace testsupport
