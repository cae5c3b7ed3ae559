#pragma once
// An HTTP stand-in that answers with bytes exactly as scripted, for what a
// well-behaved server library will not send: bodies cut short, redirects to
// other origins. It listens on 127.0.0.1 (a random port, its own thread),
// reads each request head and body, records them, writes the reply and closes.

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"

namespace testsupport {

/// One request as received.
struct RawRequest {
    std::string requestLine;  ///< "POST /path HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of a header (names compared without case), or empty text.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class RawHttpServer {
public:
    /// Each connection gets the next reply, written whole, and is then
    /// closed; the last reply answers every connection after it.
    explicit RawHttpServer(std::vector<std::string> replies);

    /// "http://127.0.0.1:<port>".
    std::string url() const;
    std::vector<RawRequest> requests() const;

private:
    void serve(int fd);

    std::vector<std::string> m_replies;
    mutable std::mutex m_mutex;
    std::vector<RawRequest> m_requests;
    LoopbackListener m_listener;  // last: its thread uses the members above
};

}  // namespace testsupport
