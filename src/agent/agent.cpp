/*
 * Runs a tool-using chat loop with one model. converse sends a system prompt and the intent. While
 * the model answers with tool calls, it records those calls as one AI message, runs each through
 * toolResult and appends each answer as a tool message, until a reply has no tool calls or
 * kMaxTurns model calls have been made. Resolve runs the loop interactively, printing progress
 * through emit. ResolveForHealing runs it silently and intercepts write_file so edits are
 * collected instead of written. ExecuteToolCall decodes the model's JSON argument text and
 * dispatches to the four tools.
 */
#include "agent/agent.hpp"

#include <climits>
#include <cstdlib>
#include <ostream>

#include "util/json.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace agent {

namespace {

// The most of a tool's arguments or answer echoed on the terminal: the
// model gets the whole text, the user a glimpse of what went by.
constexpr std::size_t kToolEchoBytes = 400;

// Backs the cut up over UTF-8 continuation bytes (10xxxxxx) so a multibyte character is never
// split. Example: with 500 bytes where text[400] is the second byte of a two-byte character, cut
// becomes 399, and the result is the first 399 bytes plus " … (500 bytes)". The count is whole's
// size, including any dropped line break.
std::string toolEcho(const std::string& whole) {
    // The echo ends its own line: one trailing line break is not shown.
    const std::string_view text =
        !whole.empty() && whole.back() == '\n' ? std::string_view(whole).substr(0, whole.size() - 1) : whole;
    if (text.size() <= kToolEchoBytes) return util::printable(text);
    std::size_t cut = kToolEchoBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return util::printable(text.substr(0, cut)) + " … (" + std::to_string(whole.size()) + " bytes)";
}

const char* const kResolvePrompt =
    "You are the Oakhollow AI Agent. You are a \"Project-Aware\" CLI tool.\n"
    "Your goal is to help the user understand and modify their project.\n"
    "You have access to tools to read files, list directories, search for symbols, and write files.\n"
    "Use these tools to gather information before answering.\n"
    "If you need to explore the code, start by listing files or searching for relevant symbols.\n"
    "Be concise and direct.";

// In Healing mode the write_file tool named here only records an edit; nothing reaches the disk.
const char* const kHealingPrompt =
    "You are the Oakhollow AI Agent helping fix a failed command.\n"
    "Analyze the error and project context. If the fix requires editing files, use the write_file tool.\n"
    "Use read_file and list_dir to gather context first. Be concise.";

// Every property is a string and every one is listed as required. Example: write_file yields
// properties path and content, with required ["path","content"].
ToolDefinition tool(const char* name, const char* description,
                    std::initializer_list<std::pair<const char*, const char*>> properties) {
    nlohmann::json props = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    for (const auto& [key, text] : properties) {
        props[key] = {{"type", "string"}, {"description", text}};
        required.push_back(key);
    }
    return ToolDefinition{
        "function",
        FunctionDefinition{name, description, {{"type", "object"}, {"properties", props}, {"required", required}}}};
}

// Returns the canonical absolute path when realpath succeeds, and otherwise the directory exactly
// as given, for instance when it does not exist.
std::string realOrSame(const std::string& dir) {
    char resolved[PATH_MAX];
    return realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
}

}  // namespace

// The store is kept as a pointer and not owned, so it must outlive the agent.
Agent::Agent(std::unique_ptr<ChatModel> model, codeindex::Store& store, bool debugFlag, const std::string& workDir)
    : llm(std::move(model)), pkg(&store), debug(debugFlag), m_workDir(realOrSame(workDir)) {}

std::vector<ToolDefinition> Agent::GetTools() const {
    return {
        tool("read_file", "Read the content of a file", {{"path", "The relative path to the file"}}),
        tool("list_dir", "List files and directories in a path", {{"path", "The directory path to list (default: .)"}}),
        tool("search_symbols", "Search for symbols (functions, classes) in the project",
             {{"query", "The name or kind of symbol to search for"}}),
        tool("write_file", "Create or overwrite a file with new content",
             {{"path", "The relative path to the file"}, {"content", "The content to write to the file"}}),
    };
}

// The answer text is dropped because interactive mode has already printed it. The edits vector
// stays empty because interactive writes go through writeFile.
util::Result<void> Agent::Resolve(const std::string& intent) {
    std::vector<FileEdit> unused;
    auto answer = converse(Mode::Interactive, intent, unused);
    if (!answer) return util::fail(answer.error());
    return util::ok();
}

util::Result<HealingProposal> Agent::ResolveForHealing(const std::string& intent, std::vector<FileEdit>* editsOnError) {
    std::vector<FileEdit> edits;
    auto answer = converse(Mode::Healing, intent, edits);
    // converse clears edits on a model error or an empty reply, so only "max turns exceeded" hands
    // back a non-empty list.
    if (!answer) {
        if (editsOnError) *editsOnError = std::move(edits);
        return util::fail(answer.error());
    }
    return HealingProposal{*answer, std::move(edits)};
}

util::Result<std::string> Agent::converse(Mode mode, const std::string& intent, std::vector<FileEdit>& edits) {
    const bool interactive = mode == Mode::Interactive;
    std::vector<ConversationMessage> messages = {
        {kRoleSystem, {MessageText{interactive ? kResolvePrompt : kHealingPrompt}}},
        {kRoleHuman, {MessageText{intent}}},
    };
    CallOptions options;
    options.Tools = GetTools();

    // The counter counts model calls, not tool calls: one turn may run several tools.
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        if (interactive) emit("🤖 Thinking...\n");
        auto reply = llm->GenerateContent(messages, options);
        if (!reply) {
            // Clearing here means a failed model call never returns half-gathered edits.
            edits.clear();
            return util::wrapErr("LLM error", reply.error());
        }
        if (reply->Choices.empty()) {
            edits.clear();
            return util::fail("no response from LLM");
        }
        // Only the first choice is used; any others are ignored.
        const ReplyChoice& choice = reply->Choices.front();
        if (choice.ToolCalls.empty()) {
            if (interactive) emit("🤖 " + util::printable(choice.Content, util::LineBreaks::Keep) + "\n");
            return choice.Content;
        }

        // Text sent beside tool calls is not kept in the conversation.
        ConversationMessage calls{kRoleAI, {}};
        // Every call is recorded, even one without a FunctionCall. The AI message holding the
        // calls must come before their results in the conversation.
        for (const ToolCall& call : choice.ToolCalls) {
            calls.Parts.push_back(MessageToolCall{call.ID, call.Type, call.FunctionCall});
        }
        messages.push_back(std::move(calls));

        for (const ToolCall& call : choice.ToolCalls) {
            // Calls without a function get no result message. Results are appended in call order,
            // each tagged with its call ID.
            if (!call.FunctionCall) continue;
            std::string result = toolResult(mode, *call.FunctionCall, edits);
            messages.push_back({kRoleTool, {MessageToolResult{call.ID, call.FunctionCall->Name, std::move(result)}}});
        }
    }
    // Reached after 15 consecutive replies that all asked for tools.
    return util::fail("max turns exceeded");
}

// Tool failures come back as "Error: …" text for the model to read; they never end the
// conversation.
std::string Agent::toolResult(Mode mode, const agent::FunctionCall& call, std::vector<FileEdit>& edits) {
    if (mode == Mode::Healing) {
        if (call.Name == "write_file") {
            struct WriteArgs {
                std::string Path;
                std::string Content;
            };
            auto args = util::decodeObject<WriteArgs, nlohmann::json>(
                call.Arguments, [](util::JsonFields<nlohmann::json>& r, WriteArgs& a) {
                    r.str("path", a.Path);
                    r.str("content", a.Content);
                });
            // When arguments do not decode, no edit is recorded and the model is told so.
            if (!args) return "Error: failed to parse arguments";
            edits.push_back(FileEdit{args->Path, args->Content});
            // The model is told the write succeeded, so it goes on as if the file held the new
            // content, though only the edit list changed.
            return "Successfully wrote " + std::to_string(args->Content.size()) + " bytes to " + args->Path;
        }
        auto result = ExecuteToolCall(call.Name, call.Arguments);
        return result ? *result : "Error: " + result.error().message();
    }

    // Interactive mode echoes the tool name and a truncated copy of the arguments, cleaned by
    // util::printable.
    emit("🛠️  " + util::printable(call.Name) + "(" + toolEcho(call.Arguments) + ")\n");
    auto result = ExecuteToolCall(call.Name, call.Arguments);
    if (!result) {
        emit("❌ Error: " + util::printable(result.error().message()) + "\n");
        return "Error: " + result.error().message();
    }
    emit("📄 " + toolEcho(*result) + "\n");
    return *result;
}

void Agent::emit(const std::string& text) {
    if (m_out) {
        *m_out << text << std::flush;
    } else {
        util::say(text);
    }
}

// JSON null is accepted as "no arguments", so every argument reads as empty; arrays, numbers and
// strings are rejected. Example: "null" for list_dir lists ".".
util::Result<std::string> Agent::ExecuteToolCall(const std::string& name, const std::string& arguments) {
    auto parsed = util::parseJson<nlohmann::json>(arguments);
    if (!parsed) return util::wrapErr("failed to parse arguments", parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) {
        return util::wrapErr("failed to parse arguments", util::Error(util::notAnObjectError(parsed->type())));
    }
    // Only text values count; anything else reads as empty text.
    auto arg = [&](const char* key) -> std::string {
        if (!parsed->is_object()) return {};
        auto it = parsed->find(key);
        return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };

    if (name == "list_dir") {
        std::string path = arg("path");
        // An empty or missing path means the working directory.
        return listDir(path.empty() ? "." : path);
    }
    if (name == "read_file") return readFile(arg("path"));
    if (name == "write_file") return writeFile(arg("path"), arg("content"));
    if (name == "search_symbols") return searchSymbols(arg("query"));
    // Inside converse this becomes the text "Error: unknown tool: <name>" sent back to the model.
    return util::fail("unknown tool: " + name);
}

}  // namespace agent
