/*
 * Translates the agent's conversation into an Anthropic Messages API request and the reply back
 * into a ModelReply. anthropicRequest folds every system message into one system string. It turns
 * "ai" messages into assistant turns with text and tool_use blocks, tool results into user turns
 * with tool_result blocks, and any other role into user text, merging neighbouring turns of the
 * same role through appendTurn. NewAnthropicClient checks and normalizes the options once.
 * GenerateContent posts the request, removes the token from any error text and hands the body to
 * decodeReply, which builds a single choice.
 */
#include "agent/anthropic_client.hpp"

#include "agent/settings.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {

namespace {

// Appends blocks to the conversation as a turn of role, merging with the
// previous turn when it has the same role (the API wants turns to alternate).
void appendTurn(nlohmann::json& turns, const std::string& role, nlohmann::json blocks) {
    // An empty block list adds no turn, so an "ai" message with no text and no calls vanishes.
    if (blocks.empty()) return;
    // Example: converse pushes one tool message per call, so two results in a row become one user
    // turn with two tool_result blocks. A human message right after them joins that same turn.
    if (!turns.empty() && turns.back()["role"] == role) {
        for (auto& block : blocks) turns.back()["content"].push_back(std::move(block));
        return;
    }
    turns.push_back({{"role", role}, {"content", std::move(blocks)}});
}

nlohmann::json textBlock(const std::string& text) {
    return {{"type", "text"}, {"text", text}};
}

using Fields = util::JsonFields<nlohmann::json>;

// Concatenates all text blocks, in order, into one Content and gathers tool_use blocks as calls;
// other block types are ignored. A reply without a content array is an error, keeping any error
// already recorded.
util::Result<ModelReply> decodeReply(const std::string& body) {
    return util::decodeObject<ModelReply, nlohmann::json>(body, [](Fields& r, ModelReply& reply) {
        const auto* content = r.array("content");
        if (content == nullptr) {
            if (!r.error()) r.error() = "the reply holds no content";
            return;
        }
        ReplyChoice choice;
        for (const auto& block : *content) {
            // Decoding stops at the first block that element rejects.
            if (!r.element("content", block)) return;
            Fields b(block, r.error());
            std::string type;
            b.str("type", type);
            if (type == "text") {
                std::string text;
                b.str("text", text);
                choice.Content += text;
            } else if (type == "tool_use") {
                ToolCall call{"", "function", FunctionCall{}};
                b.str("id", call.ID);
                b.str("name", call.FunctionCall->Name);
                const auto* input = b.member("input");
                // The input is reserialized with sorted keys, and a missing input becomes "{}".
                call.FunctionCall->Arguments = util::jsonTextSorted(input ? *input : nlohmann::json::object());
                choice.ToolCalls.push_back(std::move(call));
            }
        }
        reply.Choices.push_back(std::move(choice));
    });
}

}  // namespace

nlohmann::json anthropicRequest(const AnthropicOptions& options, const std::vector<ConversationMessage>& messages,
                                const CallOptions& callOptions) {
    std::string system;
    nlohmann::json turns = nlohmann::json::array();
    for (const auto& message : messages) {
        const std::string& role = message.Role;
        // System text from anywhere in the conversation is joined with line breaks into one
        // string, whatever its position.
        if (role == "system") {
            if (!system.empty()) system += "\n";
            system += joinedText(message);
            continue;
        }
        nlohmann::json blocks = nlohmann::json::array();
        if (role == "ai") {
            std::string text = joinedText(message);
            if (!text.empty()) blocks.push_back(textBlock(text));
            for (const auto& part : message.Parts) {
                const auto* call = std::get_if<MessageToolCall>(&part);
                if (!call || !call->FunctionCall) continue;
                // The input goes back as the object the model sent.
                auto input = util::parseJson<nlohmann::json>(call->FunctionCall->Arguments);
                blocks.push_back({{"type", "tool_use"},
                                  {"id", call->ID},
                                  {"name", call->FunctionCall->Name},
                                  {"input", input && input->is_object() ? *input : nlohmann::json::object()}});
            }
            appendTurn(turns, "assistant", std::move(blocks));
            continue;
        }
        // Both "tool" and "function" roles carry results; parts that are not MessageToolResult are
        // ignored.
        if (role == "tool" || role == "function") {
            for (const auto& part : message.Parts) {
                if (const auto* result = std::get_if<MessageToolResult>(&part)) {
                    blocks.push_back(
                        {{"type", "tool_result"}, {"tool_use_id", result->ToolCallID}, {"content", result->Content}});
                }
            }
            appendTurn(turns, "user", std::move(blocks));
            continue;
        }
        // Every other role, human included, becomes user text; empty text adds nothing.
        std::string text = joinedText(message);
        if (!text.empty()) blocks.push_back(textBlock(text));
        appendTurn(turns, "user", std::move(blocks));
    }

    nlohmann::json request = {{"model", options.model}, {"max_tokens", options.maxTokens}, {"messages", turns}};
    // The system field is present only when some system text exists.
    if (!system.empty()) request["system"] = system;
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : callOptions.Tools) {
        // Tools without a function definition are skipped, and the tools key is left out when none
        // remain.
        if (!tool.Function) continue;
        tools.push_back({{"name", tool.Function->Name},
                         {"description", tool.Function->Description},
                         {"input_schema", tool.Function->Parameters}});
    }
    if (!tools.empty()) request["tools"] = tools;
    return request;
}

util::Result<std::unique_ptr<AnthropicClient>> NewAnthropicClient(AnthropicOptions options) {
    if (options.token.empty()) return util::fail("missing the API key");
    while (!options.baseURL.empty() && options.baseURL.back() == '/') options.baseURL.pop_back();
    if (!util::startsWith(options.baseURL, "http://") && !util::startsWith(options.baseURL, "https://")) {
        return util::fail("invalid API address " + util::quote(util::redactURL(options.baseURL)) +
                          ": want an http or https URL");
    }
    if (options.model.empty()) return util::fail("missing the model name");
    // A zero or negative maxTokens falls back to the default setting.
    if (options.maxTokens <= 0) options.maxTokens = settings::kAnthropicMaxTokens;
    return std::unique_ptr<AnthropicClient>(new AnthropicClient(std::move(options)));
}

util::Result<ModelReply> AnthropicClient::GenerateContent(const std::vector<ConversationMessage>& messages,
                                                          const CallOptions& options) {
    util::HttpRequest http;
    http.method = "POST";
    http.url = m_options.baseURL + "/v1/messages";
    http.headers = {{"Content-Type", "application/json"},
                    {"x-api-key", m_options.token},
                    {"anthropic-version", settings::kAnthropicVersion}};
    // Keys are sorted, so the same conversation always gives the same body text.
    http.body = util::jsonTextSorted(anthropicRequest(m_options, messages, options));
    http.timeoutMs = kModelTimeoutMs;

    auto response = util::httpDo(http);
    // Transport errors have the API key removed before they are returned.
    if (!response) return util::fail(redact(response.error().message(), m_options.token));
    // Any status outside 200–299, such as 429, is reported with the provider's message, also with
    // the key removed.
    if (response->status < 200 || response->status > 299) {
        return util::fail(util::format("anthropic: API returned unexpected status code: %ld: %s", response->status,
                                       redact(providerErrorMessage(response->body), m_options.token).c_str()));
    }
    auto reply = decodeReply(response->body);
    if (!reply) return util::wrapErr("parse response", reply.error());
    return reply;
}

}  // namespace agent
