#include "support/trickle_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

TrickleServer::TrickleServer(std::string head, int everyMs)
    : m_head(std::move(head)), m_everyMs(everyMs), m_listener("trickle server", [this](int fd) { serve(fd); }) {}

TrickleServer::~TrickleServer() {
    m_stop = true;
}

std::string TrickleServer::url() const {
    return "http://127.0.0.1:" + std::to_string(m_listener.port());
}

void TrickleServer::serve(int fd) {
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
}

}  // namespace testsupport
