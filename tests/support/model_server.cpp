/*
 * Serves scripted chat-model answers over HTTP. One POST handler for every path records each
 * request and takes the next reply from m_script. When the script is empty it uses the fallback,
 * or else a 500. encode turns a Reply into the wire format chosen at construction. Replies are
 * scripted on the test thread while the server thread answers, so both sides share m_mutex. The
 * constructor binds a random loopback port and waits until the listener runs; the destructor stops
 * it and joins the thread.
 */
#include "support/model_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <thread>

#include <httplib.h>

#include "support/background.hpp"

namespace testsupport {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

ModelServer::ModelServer(Format format) : m_format(format), m_server(std::make_unique<httplib::Server>()) {
    // ".*" matches every path; other methods are not registered.
    m_server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Request seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.target = req.target;
        // Lowercased names make header lookups case-insensitive; a repeated name keeps its last
        // value.
        for (const auto& [name, value] : req.headers) seen.headers[lower(name)] = value;
        seen.body = req.body;
        // The body is parsed without exceptions; text that is not JSON is stored as null rather
        // than as the discarded marker.
        seen.json = nlohmann::json::parse(req.body, nullptr, false);
        if (seen.json.is_discarded()) seen.json = nullptr;

        Reply reply;
        {
            // Recording the request and taking the reply under one lock keeps requests and replies
            // in matching order.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(seen));
            if (!m_script.empty()) {
                reply = std::move(m_script.front());
                m_script.pop_front();
            } else if (m_fallback) {
                // The fallback is copied, so it answers any number of later requests.
                reply = *m_fallback;
            } else {
                reply.status = 500;
                reply.rawBody = R"({"error":{"message":"no scripted reply left"}})";
            }
        }
        res.status = reply.status;
        // The content type is application/json even for raw bodies.
        res.set_content(reply.rawBody ? *reply.rawBody : encode(reply), "application/json");
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() only ends a server that is already listening: a test that ends
    // before the thread got that far would otherwise hang in the destructor.
    (void)waitUntil([this] { return m_server->is_running(); }, 30000);
}

ModelServer::~ModelServer() {
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string ModelServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void ModelServer::replyText(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The fields are given in declaration order: text, tool calls, status, raw body.
    m_script.push_back(Reply{text, {}, 200, std::nullopt});
}

void ModelServer::replyToolCalls(std::vector<ScriptedToolCall> calls, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(Reply{text, std::move(calls), 200, std::nullopt});
}

void ModelServer::replyRaw(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(Reply{"", {}, status, body});
}

void ModelServer::setFallback(Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fallback = std::move(reply);
}

std::vector<ModelServer::Request> ModelServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the test can inspect it while the server keeps appending.
    return m_requests;
}

std::string ModelServer::encode(const Reply& reply) const {
    using nlohmann::json;
    switch (m_format) {
        case Format::OpenAI:
        case Format::Azure: {
            // Empty text becomes a JSON null content. The tool-call arguments stay JSON text, as
            // given.
            json message = {{"role", "assistant"}, {"content", reply.text.empty() ? json(nullptr) : json(reply.text)}};
            if (!reply.toolCalls.empty()) {
                json calls = json::array();
                for (const auto& c : reply.toolCalls) {
                    calls.push_back({{"id", c.id},
                                     {"type", "function"},
                                     {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
                }
                message["tool_calls"] = calls;
            }
            // For example, replyText("hi") gives choices[0].message
            // {"role":"assistant","content":"hi"} with finish_reason "stop".
            return json{{"id", "chatcmpl-test"},
                        {"object", "chat.completion"},
                        {"model", "test-model"},
                        {"choices",
                         {{{"index", 0},
                           {"message", message},
                           {"finish_reason", reply.toolCalls.empty() ? "stop" : "tool_calls"}}}}}
                .dump();
        }
        case Format::Anthropic: {
            json content = json::array();
            if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", reply.text}});
            for (const auto& c : reply.toolCalls) {
                // Anthropic takes tool input as an object, so the arguments are parsed, and
                // invalid JSON becomes {}.
                json input = json::parse(c.arguments, nullptr, false);
                if (input.is_discarded()) input = json::object();
                content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", input}});
            }
            return json{{"id", "msg_test"},    {"type", "message"},
                        {"role", "assistant"}, {"model", "test-model"},
                        {"content", content},  {"stop_reason", reply.toolCalls.empty() ? "end_turn" : "tool_use"}}
                .dump();
        }
        case Format::Platform: {
            json calls = json::array();
            for (const auto& c : reply.toolCalls) {
                calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
            }
            // The arguments stay text here, and content is always present, even when empty.
            return json{{"content", reply.text}, {"toolCalls", calls}}.dump();
        }
    }
    // Reached only for a value outside the enumeration.
    return "{}";
}

const char* formatName(ModelServer::Format format) {
    switch (format) {
        case ModelServer::Format::OpenAI: return "OpenAI";
        case ModelServer::Format::Azure: return "Azure";
        case ModelServer::Format::Anthropic: return "Anthropic";
        case ModelServer::Format::Platform: return "Platform";
    }
    return "?";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so parameterized tests print the service
// name.
void PrintTo(ModelServer::Format format, std::ostream* os) {
    *os << formatName(format);
}

}  // namespace testsupport
