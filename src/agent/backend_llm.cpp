#include "agent/backend_llm.hpp"

#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {

BackendLLM NewBackendLLM(const std::string& baseURL, const std::string& apiKey) {
    return BackendLLM(baseURL, apiKey);
}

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
        if (message.Role == "ai") {
            std::string text = joinedText(message);
            if (!text.empty()) object["content"] = text;
            nlohmann::json calls = toolCallsJSON(message);
            if (!calls.empty()) object["tool_calls"] = calls;
        } else if (message.Role == "tool") {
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

// Decodes one text field of the answer: a missing key or null is empty, any
// other non-text value is a decoding error.
util::Result<std::string> textField(const nlohmann::json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return util::fail("cannot decode " + std::string(it->type_name()) + " into text field " + where + key);
    }
    return it->get<std::string>();
}

util::Result<ModelReply> decodeReply(const std::string& body) {
    auto parsed = util::parseJson<nlohmann::json>(body);
    if (!parsed) return util::fail(parsed.error());
    if (!parsed->is_object())
        return util::fail("cannot decode " + std::string(parsed->type_name()) + " into the reply");
    ReplyChoice choice;
    auto content = textField(*parsed, "content", "");
    if (!content) return util::fail(content.error());
    choice.Content = *content;
    auto calls = parsed->find("toolCalls");
    if (calls != parsed->end() && !calls->is_null()) {
        if (!calls->is_array())
            return util::fail("cannot decode " + std::string(calls->type_name()) + " into toolCalls");
        for (const auto& call : *calls) {
            if (!call.is_object())
                return util::fail("cannot decode " + std::string(call.type_name()) + " into a tool call");
            auto id = textField(call, "id", "toolCalls.");
            auto name = textField(call, "name", "toolCalls.");
            auto arguments = textField(call, "arguments", "toolCalls.");
            if (!id) return util::fail(id.error());
            if (!name) return util::fail(name.error());
            if (!arguments) return util::fail(arguments.error());
            choice.ToolCalls.push_back(ToolCall{*id, "", FunctionCall{*name, *arguments}});
        }
    }
    ModelReply reply;
    reply.Choices.push_back(std::move(choice));
    return reply;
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
    http.body = util::jsonTextSorted(request);
    http.timeoutMs = kModelTimeoutMs;
    auto response = util::httpDo(http);
    if (!response)
        return util::wrapErr("backend request failed", util::Error(redact(response.error().message(), apiKey)));

    if (response->status == 200) {
        auto reply = decodeReply(response->body);
        if (!reply) return util::wrapErr("parse response", reply.error());
        return reply;
    }
    std::string message = util::bodyExcerpt(util::errorMessageIn(response->body).value_or(response->body));
    return util::fail(util::format("AI proxy error (%ld): %s", response->status, redact(message, apiKey).c_str()));
}

}  // namespace agent
