#pragma once
// The project-aware agent: one chat model, the project's knowledge graph and
// four tools (read_file, list_dir, search_symbols, write_file) that work
// inside the project directory.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "agent/chat_model.hpp"
#include "util/result.hpp"

namespace codeindex {
class Store;
}

namespace agent {

/// A whole-file edit proposed by the model: the path as the model gave it
/// and the complete new content.
struct FileEdit {
    std::string Path;
    std::string Content;
};

/// What ResolveForHealing proposes: the model's final answer and the files
/// it wanted to write, in order.
struct HealingProposal {
    std::string proposal;
    std::vector<FileEdit> edits;
};

/// Most model calls one request may take.
inline constexpr int kMaxTurns = 15;

class Agent {
public:
    /// store is shared, not owned, and must outlive the agent. Tools work
    /// relative to workDir and refuse paths that lead outside it.
    Agent(std::unique_ptr<ChatModel> llm, codeindex::Store& store, bool debug, const std::string& workDir);

    /// Works on intent with the tools (writes included) until the model
    /// answers without tool calls, printing progress and the answer.
    util::Result<void> Resolve(const std::string& intent);

    /// The same conversation, silent and without touching the disk: writes
    /// are collected as edits. When the turns run out, the edits collected
    /// so far are handed to editsOnError (when given) beside the error.
    util::Result<HealingProposal> ResolveForHealing(const std::string& intent,
                                                    std::vector<FileEdit>* editsOnError = nullptr);

    /// The four tool definitions, a fresh list on every call.
    std::vector<ToolDefinition> GetTools() const;

    /// Runs one tool with the model's JSON argument text.
    util::Result<std::string> ExecuteToolCall(const std::string& name, const std::string& arguments);

    /// Where Resolve prints (standard output unless changed).
    void setOutput(std::ostream& out) { m_out = &out; }
    ChatModel& model() { return *llm; }
    bool debugEnabled() const { return debug; }
    const std::string& workDir() const { return m_workDir; }

private:
    enum class Mode { Interactive, Healing };
    util::Result<std::string> converse(Mode mode, const std::string& intent, std::vector<FileEdit>& edits);
    std::string toolResult(Mode mode, const agent::FunctionCall& call, std::vector<FileEdit>& edits);

    util::Result<std::string> readFile(const std::string& path);
    util::Result<std::string> listDir(const std::string& path);
    util::Result<std::string> writeFile(const std::string& path, const std::string& content);
    util::Result<std::string> searchSymbols(const std::string& query);
    // Prints text where setOutput said, else through util::say.
    void emit(const std::string& text);

    std::unique_ptr<ChatModel> llm;
    codeindex::Store* pkg;
    bool debug;
    std::string m_workDir;
    std::ostream* m_out = nullptr;
};

/// Picks the chat model from the environment, first match wins: Azure OpenAI
/// (AZURE_OPENAI_ENDPOINT and AZURE_OPENAI_API_KEY), Anthropic
/// (ANTHROPIC_API_KEY), OpenAI (OPENAI_API_KEY), else the platform's AI proxy
/// with the platform API key. Fails when none is available.
util::Result<std::unique_ptr<ChatModel>> newChatModelFromEnvironment();

/// An agent on the chosen model, working in the current directory.
util::Result<Agent> NewAgent(codeindex::Store& store, bool debug);

}  // namespace agent
