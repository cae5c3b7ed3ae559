#pragma once
// The conversation records every language-model backend shares, and the
// ChatModel interface the agent talks to (tests script it).

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace agent {

/// Roles the agent produces; backends also accept "generic" and "function".
inline constexpr const char* kRoleSystem = "system";
inline constexpr const char* kRoleHuman = "human";
inline constexpr const char* kRoleAI = "ai";
inline constexpr const char* kRoleTool = "tool";

struct MessageText {
    std::string Text;
};

/// A function the model asked to call: its name and its arguments as JSON text.
struct FunctionCall {
    std::string Name;
    std::string Arguments;
};

struct MessageToolCall {
    std::string ID;
    std::string Type;
    std::optional<agent::FunctionCall> FunctionCall;
};

struct MessageToolResult {
    std::string ToolCallID;
    std::string Name;
    std::string Content;
};

using MessagePart = std::variant<MessageText, MessageToolCall, MessageToolResult>;

/// One message of a conversation: a role and its parts in order.
struct ConversationMessage {
    std::string Role;
    std::vector<MessagePart> Parts;
};

/// A function tool offered to the model.
struct FunctionDefinition {
    std::string Name;
    std::string Description;
    nlohmann::json Parameters;  ///< JSON-Schema object
};

struct ToolDefinition {
    std::string Type = "function";
    std::optional<FunctionDefinition> Function;
};

/// Options of one model call; only the tool list is ever used.
struct CallOptions {
    std::vector<ToolDefinition> Tools;
};

/// A tool call in a model's reply.
struct ToolCall {
    std::string ID;
    std::string Type;
    std::optional<agent::FunctionCall> FunctionCall;
};

struct ReplyChoice {
    std::string Content;
    std::vector<ToolCall> ToolCalls;
};

/// A model's answer; callers use the first choice.
struct ModelReply {
    std::vector<ReplyChoice> Choices;
};

/// A chat model: one request/response exchange per call, no state between
/// calls. Implementations never print and never put a key in an error.
class ChatModel {
public:
    virtual ~ChatModel() = default;

    /// Sends the whole conversation with the options and returns the reply.
    virtual util::Result<ModelReply> GenerateContent(const std::vector<ConversationMessage>& messages,
                                                     const CallOptions& options) = 0;

    /// Sends one "human" message holding prompt and returns the first
    /// choice's text ("empty response" when the reply has no choice).
    virtual util::Result<std::string> Call(const std::string& prompt, const CallOptions& options);
};

/// All MessageText parts of a message joined with no separator.
std::string joinedText(const ConversationMessage& message);

/// The message's tool calls in the chat-completions form shared by OpenAI and
/// the platform proxy: [{"id", "type": "function", "function": {name, arguments}}].
nlohmann::json toolCallsJSON(const ConversationMessage& message);

/// A provider's own error text from its error body: "error" as an object's
/// "message" or as a plain string; otherwise the trimmed body.
std::string providerErrorMessage(const std::string& body);

/// The time limit of one model call: a long answer from a busy model takes
/// minutes, a model that never answers must not hold the command forever.
constexpr long kModelTimeoutMs = 300'000;

/// Replaces every occurrence of secret in text (a key echoed back in an
/// error body, say) so it can never reach the terminal.
std::string redact(std::string text, const std::string& secret);

}  // namespace agent
