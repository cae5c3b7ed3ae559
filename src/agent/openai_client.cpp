/*
 * Speaks the chat-completions wire format for OpenAI and Azure. NewOpenAIClient checks and
 * normalises the options once. GenerateContent builds the body with openAIRequest, which uses
 * convertMessages for the turns, and sends it to endpoint() with the header the API type needs.
 * decodeReply then reads every choice, and the token is redacted from transport and status errors.
 */
#include "agent/openai_client.hpp"

#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {

namespace {

std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

nlohmann::json convertMessages(const std::vector<ConversationMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& message : messages) {
        const std::string& role = message.Role;
        // Tool and function messages expand into one "tool" message per MessageToolResult part;
        // other parts are dropped, and a message with no result adds nothing.
        if (role == "tool" || role == "function") {
            // Each tool result is its own message in this format.
            for (const auto& part : message.Parts) {
                if (const auto* result = std::get_if<MessageToolResult>(&part)) {
                    out.push_back(
                        {{"role", "tool"}, {"tool_call_id", result->ToolCallID}, {"content", result->Content}});
                }
            }
            continue;
        }
        if (role == "ai") {
            nlohmann::json object = {{"role", "assistant"}};
            std::string text = joinedText(message);
            // Without text the content is JSON null rather than an empty string.
            object["content"] = text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
            nlohmann::json calls = toolCallsJSON(message);
            if (!calls.empty()) object["tool_calls"] = calls;
            out.push_back(std::move(object));
            continue;
        }
        // Every other role, "human" and "generic" included, goes out as a user message with its
        // joined text.
        out.push_back({{"role", role == "system" ? "system" : "user"}, {"content", joinedText(message)}});
    }
    return out;
}

using Fields = util::JsonFields<nlohmann::json>;

util::Result<ModelReply> decodeReply(const std::string& body) {
    return util::decodeObject<ModelReply, nlohmann::json>(body, [](Fields& r, ModelReply& reply) {
        const auto* choices = r.array("choices");
        if (choices == nullptr) {
            // A reply without a "choices" array fails, but an error the reader already recorded is
            // kept rather than overwritten.
            if (!r.error()) r.error() = "the reply holds no choices";
            return;
        }
        for (const auto& choice : *choices) {
            if (!r.element("choices", choice)) return;
            Fields c(choice, r.error());
            const auto* message = c.object("message");
            ReplyChoice out;
            // A choice without a "message" object still counts, as an empty ReplyChoice.
            if (message != nullptr) {
                Fields m(*message, r.error());
                // A null or absent content is a reply that only calls tools.
                m.str("content", out.Content);
                if (const auto* calls = m.array("tool_calls")) {
                    for (const auto& call : *calls) {
                        if (!m.element("tool_calls", call)) return;
                        Fields t(call, r.error());
                        ToolCall tc;
                        // Type defaults to "function" and is replaced only when the call names
                        // one; FunctionCall stays unset when no "function" object is present.
                        tc.Type = "function";
                        t.str("id", tc.ID);
                        t.str("type", tc.Type);
                        if (const auto* fn = t.object("function")) {
                            Fields f(*fn, r.error());
                            tc.FunctionCall = agent::FunctionCall{};
                            f.str("name", tc.FunctionCall->Name);
                            f.str("arguments", tc.FunctionCall->Arguments);
                        }
                        out.ToolCalls.push_back(std::move(tc));
                    }
                }
            }
            reply.Choices.push_back(std::move(out));
        }
    });
}

}  // namespace

nlohmann::json openAIRequest(const std::string& model, const std::vector<ConversationMessage>& messages,
                             const CallOptions& options) {
    nlohmann::json request = {{"model", model}, {"messages", convertMessages(messages)}};
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : options.Tools) {
        if (!tool.Function) continue;
        tools.push_back({{"type", "function"},
                         {"function",
                          {{"name", tool.Function->Name},
                           {"description", tool.Function->Description},
                           {"parameters", tool.Function->Parameters}}}});
    }
    // The "tools" key is left out when no tool has a function definition, which includes an empty
    // tool list.
    if (!tools.empty()) request["tools"] = tools;
    return request;
}

util::Result<std::unique_ptr<OpenAIClient>> NewOpenAIClient(OpenAIOptions options) {
    if (options.token.empty()) return util::fail("missing the API key");
    options.baseURL = trimTrailingSlashes(options.baseURL);
    if (!util::startsWith(options.baseURL, "http://") && !util::startsWith(options.baseURL, "https://")) {
        return util::fail("invalid API address " + util::quote(util::redactURL(options.baseURL)) +
                          ": want an http or https URL");
    }
    if (options.model.empty()) return util::fail("missing the model name");
    return std::unique_ptr<OpenAIClient>(new OpenAIClient(std::move(options)));
}

std::string OpenAIClient::endpoint() const {
    // Azure names the deployment in the path and the API version in the query, both escaped; the
    // plain API only appends "/chat/completions" to the base.
    if (m_options.apiType == OpenAIAPIType::Azure) {
        return m_options.baseURL + "/openai/deployments/" + util::escapePathSegment(m_options.model) +
               "/chat/completions?api-version=" + util::escapeQueryValue(m_options.apiVersion);
    }
    return m_options.baseURL + "/chat/completions";
}

util::Result<ModelReply> OpenAIClient::GenerateContent(const std::vector<ConversationMessage>& messages,
                                                       const CallOptions& options) {
    util::HttpRequest http;
    http.method = "POST";
    http.url = endpoint();
    http.headers = {{"Content-Type", "application/json"}};
    // Azure takes the key in an "api-key" header; other services get a Bearer token, plus the
    // organization header when one is set.
    if (m_options.apiType == OpenAIAPIType::Azure) {
        http.headers.emplace_back("api-key", m_options.token);
    } else {
        http.headers.emplace_back("Authorization", "Bearer " + m_options.token);
        if (!m_options.organization.empty()) http.headers.emplace_back("OpenAI-Organization", m_options.organization);
    }
    http.body = util::jsonTextSorted(openAIRequest(m_options.model, messages, options));
    http.timeoutMs = kModelTimeoutMs;

    auto response = util::httpDo(http);
    if (!response) return util::fail(redact(response.error().message(), m_options.token));
    // Any 2xx status is success; any other status reports the provider's own error text, with the
    // token redacted.
    if (response->status < 200 || response->status > 299) {
        return util::fail(util::format("API returned unexpected status code: %ld: %s", response->status,
                                       redact(providerErrorMessage(response->body), m_options.token).c_str()));
    }
    auto reply = decodeReply(response->body);
    if (!reply) return util::wrapErr("parse response", reply.error());
    return reply;
}

}  // namespace agent
