/*
 * Talks to the platform's AI proxy in its own JSON shape. GenerateContent builds role/content
 * objects with convertToAPIMessages and adds tools from convertToolsToAPI only when some are
 * offered. It then POSTs the body and decodes the reply into one choice. Transport errors and
 * non-200 answers have the platform key replaced before they are returned.
 */
#include "agent/backend_llm.hpp"

#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {

BackendLLM NewBackendLLM(const std::string& baseURL, const std::string& apiKey) {
    return BackendLLM(baseURL, apiKey);
}

// Unknown roles fall back to "user", so a message with any other role is still sent, as user text.
std::string roleToAPI(const std::string& role) {
    if (role == "ai") return "assistant";
    if (role == "human" || role == "generic") return "user";
    if (role == "system") return "system";
    if (role == "tool" || role == "function") return "tool";
    return "user";
}

nlohmann::json convertToAPIMessages(const std::vector<ConversationMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& message : messages) {
        nlohmann::json object = {{"role", roleToAPI(message.Role)}};
        // An assistant turn may carry text, tool calls or both; each key is set only when it has
        // something, so a call-only turn has no "content".
        if (message.Role == "ai") {
            std::string text = joinedText(message);
            if (!text.empty()) object["content"] = text;
            nlohmann::json calls = toolCallsJSON(message);
            if (!calls.empty()) object["tool_calls"] = calls;
        } else if (message.Role == "tool") {
            // Tool messages with zero or several parts are dropped, so the proxy only ever sees
            // one tool_call_id and content per tool message.
            if (message.Parts.size() != 1) continue;
            if (const auto* result = std::get_if<MessageToolResult>(&message.Parts.front())) {
                object["tool_call_id"] = result->ToolCallID;
                object["content"] = result->Content;
            }
        } else {
            object["content"] = joinedText(message);
        }
        out.push_back(std::move(object));
    }
    return out;
}

nlohmann::json convertToolsToAPI(const std::vector<ToolDefinition>& tools) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& tool : tools) {
        if (!tool.Function) continue;
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", tool.Function->Name},
                         {"description", tool.Function->Description},
                         {"parameters", tool.Function->Parameters}}}});
    }
    return out;
}

namespace {

using Fields = util::JsonFields<nlohmann::json>;

util::Result<ModelReply> decodeReply(const std::string& body) {
    // The proxy answers with one flat object, read into at most one choice: "content" as text and
    // "toolCalls" as objects with id, name and arguments. Each call's Type stays empty and its
    // FunctionCall is always set, even when name is absent.
    return util::decodeObject<ModelReply, nlohmann::json>(body, [](Fields& r, ModelReply& reply) {
        ReplyChoice choice;
        r.str("content", choice.Content);
        if (const auto* calls = r.array("toolCalls")) {
            for (const auto& call : *calls) {
                if (!r.element("toolCalls", call)) return;
                Fields c(call, r.error());
                ToolCall tc{"", "", FunctionCall{}};
                c.str("id", tc.ID);
                c.str("name", tc.FunctionCall->Name);
                c.str("arguments", tc.FunctionCall->Arguments);
                choice.ToolCalls.push_back(std::move(tc));
            }
        }
        reply.Choices.push_back(std::move(choice));
    });
}

}  // namespace

util::Result<ModelReply> BackendLLM::GenerateContent(const std::vector<ConversationMessage>& messages,
                                                     const CallOptions& options) {
    nlohmann::json request = {{"messages", convertToAPIMessages(messages)}};
    if (!options.Tools.empty()) request["tools"] = convertToolsToAPI(options.Tools);

    util::HttpRequest http;
    http.method = "POST";
    http.url = baseURL + "/api/v1/cli/ai/complete";
    http.headers = {{"Content-Type", "application/json"}, {"X-API-Key", apiKey}};
    // Keys are sorted, so the same conversation always gives the same body text.
    http.body = util::jsonTextSorted(request);
    http.timeoutMs = kModelTimeoutMs;
    auto response = util::httpDo(http);
    // The transport message is redacted in case it echoes the key, which is sent in a header.
    if (!response)
        return util::wrapErr("backend request failed", util::Error(redact(response.error().message(), apiKey)));

    // Only 200 counts as success; any other status, 201 included, is reported with the error text
    // found in the body, or else the body, shortened by bodyExcerpt and redacted.
    if (response->status == 200) {
        auto reply = decodeReply(response->body);
        if (!reply) return util::wrapErr("parse response", reply.error());
        return reply;
    }
    std::string message = util::bodyExcerpt(util::errorMessageIn(response->body).value_or(response->body));
    return util::fail(util::format("AI proxy error (%ld): %s", response->status, redact(message, apiKey).c_str()));
}

}  // namespace agent
