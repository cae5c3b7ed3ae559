#include "support/pg_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

// Reads one length-prefixed message (start-up form when tagged is false),
// waiting at most a second for it.
std::string readMessage(int fd, bool tagged) {
    std::string data;
    const std::size_t head = tagged ? 5 : 4;
    std::size_t want = head;
    while (data.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - data.size()), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() == head && want == head) {
            const auto* b = reinterpret_cast<const unsigned char*>(data.data() + (tagged ? 1 : 0));
            std::uint32_t len = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
            if (len < 4 || len > 65536) break;
            want = (tagged ? 1 : 0) + len;
        }
    }
    return data;
}

}  // namespace

PgListener::PgListener(std::string errorText)
    : m_errorText(std::move(errorText)), m_listener("pg listener", [this](int fd) { serve(fd); }) {}

std::string PgListener::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void PgListener::serve(int fd) {
    std::string got = readMessage(fd, false);
    // An SSLRequest (length 8, code 80877103) is declined with 'N'; the
    // start-up packet follows on the same connection.
    if (got.size() == 8 && got.compare(4, 4, "\x04\xd2\x16\x2f") == 0) {
        ::send(fd, "N", 1, MSG_NOSIGNAL);
        got += readMessage(fd, false);
    }
    if (m_errorText.empty()) {
        // AuthenticationCleartextPassword: 'R', length 8, code 3.
        static const char kAskPassword[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        ::send(fd, kAskPassword, sizeof kAskPassword, MSG_NOSIGNAL);
        got += readMessage(fd, true);
    } else {
        // ErrorResponse: severity, code and message fields, then a zero.
        std::string fields =
            std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C28000" + '\0' + "M" + m_errorText + '\0' + '\0';
        const auto len = static_cast<std::uint32_t>(fields.size() + 4);
        std::string reply = "E";
        for (int shift : {24, 16, 8, 0}) reply += static_cast<char>((len >> shift) & 0xff);
        reply += fields;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += got;
    }
}

}  // namespace testsupport
