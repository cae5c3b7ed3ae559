#include "support/platform_server.hpp"

#include <strings.h>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <httplib.h>

namespace testsupport {

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
}

namespace {

RecordedRequest describe(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    std::string target = req.target.empty() ? req.path : req.target;
    auto q = target.find('?');
    if (q == std::string::npos) {
        r.path = target;
    } else {
        r.path = target.substr(0, q);
        r.query = target.substr(q + 1);
        r.hasQuery = true;
    }
    for (const auto& h : req.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
            h.first == "LOCAL_PORT") {
            continue;
        }
        r.headers.emplace_back(h.first, h.second);
    }
    return r;
}

}  // namespace

PlatformServer::PlatformServer() : m_server(std::make_unique<httplib::Server>()) {
    auto answer = [this](const RecordedRequest& recorded, httplib::Response& res) {
        record(recorded);
        ScriptedResponse response = scripted(recorded);
        if (response.delayMs > 0) waitOrStop(response.delayMs);
        res.status = response.status;
        res.set_content(response.body, response.contentType.c_str());
    };
    auto withoutBody = [answer](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded = describe(req);
        recorded.body = req.body;
        answer(recorded, res);
    };
    auto withBody = [answer](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
        RecordedRequest recorded = describe(req);
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& part) {
                    recorded.parts.push_back({part.name, part.filename, part.content_type, ""});
                    return true;
                },
                [&](const char* data, size_t length) {
                    recorded.parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([&](const char* data, size_t length) {
                recorded.body.append(data, length);
                return true;
            });
        }
        answer(recorded, res);
    };
    m_server->Get(".*", withoutBody);
    m_server->Post(".*", withBody);
    m_server->Put(".*", withBody);
    m_server->Patch(".*", withBody);
    m_server->Delete(".*", withBody);

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("platform test server: cannot bind 127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so wait for it.
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PlatformServer::~PlatformServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string PlatformServer::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void PlatformServer::respond(const std::string& method, const std::string& path, ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script[{method, path}] = std::move(response);
}

std::vector<RecordedRequest> PlatformServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t PlatformServer::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

RecordedRequest PlatformServer::lastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_requests.empty()) {
        ADD_FAILURE() << "the platform test server received no request";
        return {};
    }
    return m_requests.back();
}

ScriptedResponse PlatformServer::scripted(const RecordedRequest& request) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_script.find({request.method, request.path});
    if (it == m_script.end()) return ScriptedResponse{404, "not found", "text/plain", 0};
    return it->second;
}

void PlatformServer::record(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
}

void PlatformServer::waitOrStop(int delayMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopped.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return m_stopping; });
}

}  // namespace testsupport
