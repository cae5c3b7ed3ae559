#pragma once
// A local stand-in for the chat-model services (OpenAI, Azure OpenAI,
// Anthropic and the platform's AI proxy) on 127.0.0.1 and a random port. It
// answers every POST with the next scripted reply, written in the wire format
// of the chosen service, and records each request for the test to inspect.

#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace testsupport {

class ModelServer {
public:
    enum class Format { OpenAI, Azure, Anthropic, Platform };

    struct ScriptedToolCall {
        std::string id;
        std::string name;
        std::string arguments;  ///< JSON text
    };

    /// One scripted answer: text and tool calls, or a raw status and body.
    struct Reply {
        std::string text;
        std::vector<ScriptedToolCall> toolCalls;
        int status = 200;
        std::optional<std::string> rawBody;  ///< sent as it is when set
    };

    struct Request {
        std::string method;
        std::string path;                            ///< without the query
        std::string target;                          ///< path and query as sent
        std::map<std::string, std::string> headers;  ///< names in lower case
        std::string body;
        nlohmann::json json;  ///< body parsed (null when not JSON)
    };

    explicit ModelServer(Format format);
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    int port() const { return m_port; }
    /// "http://127.0.0.1:<port>".
    std::string origin() const;

    void replyText(const std::string& text);
    void replyToolCalls(std::vector<ScriptedToolCall> calls, const std::string& text = "");
    void replyRaw(int status, const std::string& body);
    /// Used once the script is used up (default: a 500 that says so).
    void setFallback(Reply reply);

    std::vector<Request> requests() const;

private:
    std::string encode(const Reply& reply) const;

    Format m_format;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::deque<Reply> m_script;
    std::optional<Reply> m_fallback;
    std::vector<Request> m_requests;
};

/// The service's name ("OpenAI", "Azure", "Anthropic", "Platform"), for
/// test names and for GoogleTest's printing of a parameter.
const char* formatName(ModelServer::Format format);
void PrintTo(ModelServer::Format format, std::ostream* os);

}  // namespace testsupport
