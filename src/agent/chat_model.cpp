/*
 * Shared helpers for every chat backend: a one-prompt Call built on GenerateContent, text and
 * tool-call extraction from message parts, and the error-text and key-redaction routines the
 * clients apply on failure.
 */
#include "agent/chat_model.hpp"

#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {

util::Result<std::string> ChatModel::Call(const std::string& prompt, const CallOptions& options) {
    // The prompt becomes one human message with a single text part; only the first choice's text
    // comes back, and its tool calls are dropped.
    std::vector<ConversationMessage> messages{{kRoleHuman, {MessageText{prompt}}}};
    auto reply = GenerateContent(messages, options);
    if (!reply) return util::fail(reply.error());
    if (reply->Choices.empty()) return util::fail("empty response");
    return reply->Choices.front().Content;
}

std::string joinedText(const ConversationMessage& message) {
    std::string text;
    for (const auto& part : message.Parts) {
        if (const auto* t = std::get_if<MessageText>(&part)) text += t->Text;
    }
    return text;
}

nlohmann::json toolCallsJSON(const ConversationMessage& message) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& part : message.Parts) {
        const auto* call = std::get_if<MessageToolCall>(&part);
        // Tool-call parts without a FunctionCall are skipped, so no call without a name is ever
        // sent.
        if (!call || !call->FunctionCall) continue;
        calls.push_back(
            {{"id", call->ID},
             {"type", "function"},
             {"function", {{"name", call->FunctionCall->Name}, {"arguments", call->FunctionCall->Arguments}}}});
    }
    return calls;
}

std::string providerErrorMessage(const std::string& body) {
    return util::bodyExcerpt(util::errorMessageIn(body, util::ErrorShape::NestedOrText).value_or(body));
}

std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[redacted]");
        // Resumes after the 10-character "[redacted]", so a secret found inside the replacement is
        // not matched again: "abc abc" with secret "abc" becomes "[redacted] [redacted]".
        at += 10;
    }
    return text;
}

}  // namespace agent
