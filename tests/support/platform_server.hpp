#pragma once
// A stand-in for the Oakhollow platform API: an HTTP server on 127.0.0.1 (a
// random port, its own thread) that records every request and answers with
// scripted statuses and bodies.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

struct RecordedPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;   ///< as sent, without the query
    std::string query;  ///< text after '?', empty when none
    bool hasQuery = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 ///< empty for multipart forms (see parts)
    std::vector<RecordedPart> parts;  ///< multipart form parts in order

    bool hasHeader(const std::string& name) const;
    /// The first value of a header (names compared without case), or empty text.
    std::string header(const std::string& name) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;  ///< wait before answering (cut short when the server stops)
};

class PlatformServer {
public:
    PlatformServer();
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    int port() const { return m_port; }
    /// "http://127.0.0.1:<port>", without a trailing slash.
    std::string url() const;

    /// Answers `method path` (path without query) with response from now on.
    /// Unscripted requests get 404 "not found".
    void respond(const std::string& method, const std::string& path, ScriptedResponse response);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    /// The last request; fails the test when there is none.
    RecordedRequest lastRequest() const;

private:
    ScriptedResponse scripted(const RecordedRequest& request) const;
    void record(const RecordedRequest& request);
    void waitOrStop(int delayMs);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::map<std::pair<std::string, std::string>, ScriptedResponse> m_script;
    std::vector<RecordedRequest> m_requests;
};

}  // namespace testsupport
