/*
 * Serves each accepted connection once. serve reads until the request head and any Content-Length
 * body have arrived, parses them into a RawRequest, records it and writes back one scripted reply
 * byte for byte. The listener runs serve on its own thread, so the recorded requests are guarded
 * by one mutex shared with requests(). The reply is picked by how many requests were already
 * recorded, and the last reply repeats once the script runs out.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

// A linear scan in arrival order, so with a repeated header the first value wins; a missing header
// and one sent with an empty value both give empty text.
std::string RawRequest::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
}

bool RawRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

RawHttpServer::RawHttpServer(std::vector<std::string> replies)
    : m_replies(std::move(replies)), m_listener("raw test server", [this](int fd) { serve(fd); }) {
    if (m_replies.empty()) throw std::runtime_error("raw test server: no reply scripted");
}

std::string RawHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(m_listener.port());
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void RawHttpServer::serve(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    // Read the head, then as much body as Content-Length announces; give
    // up on a client that stops sending for ten seconds.
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // The leading CRLF keeps the request line from matching, and the offset check
                // below ignores a match that lies in the body.
                auto at = strcasestr(data.c_str(), "\r\ncontent-length:");
                if (at != nullptr && static_cast<std::size_t>(at - data.c_str()) < headEnd) {
                    // 17 is the length of the CRLF plus "content-length:", so strtoul starts at
                    // the value and skips its leading blanks; with no such header, wanted stays 0.
                    wanted = std::strtoul(at + 17, nullptr, 10);
                }
            }
        }
        // For example, a head whose blank line starts at offset 100, with Content-Length 10, is
        // complete once 100 + 4 + 10 = 114 bytes are in.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    RawRequest request;
    if (headEnd != std::string::npos) {
        std::size_t lineEnd = data.find("\r\n");
        request.requestLine = data.substr(0, lineEnd);
        std::size_t pos = lineEnd + 2;
        while (pos < headEnd) {
            std::size_t end = data.find("\r\n", pos);
            std::string line = data.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::size_t value = line.find_first_not_of(' ', colon + 1);
                request.headers.emplace_back(line.substr(0, colon),
                                             value == std::string::npos ? "" : line.substr(value));
            }
            pos = end + 2;
        }
        request.body = data.substr(headEnd + 4);
    }
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With three replies, the fifth request finds four already recorded and takes index min(4,
        // 2) = 2, the last reply.
        reply = m_replies[std::min(m_requests.size(), m_replies.size() - 1)];
        m_requests.push_back(std::move(request));
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace testsupport
