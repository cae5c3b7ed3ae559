#pragma once
// What the project commands share: the project's own configuration file, and
// the knowledge graph with an agent on it for the AI-assisted commands.

#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "index/store.hpp"
#include "util/result.hpp"

namespace commands {

/// The project configuration file, in the working directory.
constexpr const char* kProjectConfig = "oakhollow.toml";

/// The error a project command returns when there is no oakhollow.toml.
constexpr const char* kNoProjectConfig = "oakhollow.toml not found. Run 'oakhollow init' first";

/// True when oakhollow.toml is known to be absent from the working
/// directory. Any other outcome of looking (it exists, or looking failed,
/// e.g. for a permission) is false: reading the file then says what is wrong.
bool projectConfigMissing();

/// The working directory's knowledge graph and an agent (debug off) working
/// on it. The store outlives the agent, which points into it.
struct ProjectAgent {
    std::string workDir;
    std::unique_ptr<codeindex::Store> store;
    std::unique_ptr<agent::Agent> ai;
};

/// How openProjectAgent words its errors: each command family keeps its own.
struct AgentSetupContexts {
    const char* store = nullptr;  ///< context for a store error; nullptr returns it unchanged
    const char* agent = nullptr;  ///< context for an agent error; nullptr returns it unchanged
};

/// Opens the store on the working directory, then builds the agent.
util::Result<ProjectAgent> openProjectAgent(const AgentSetupContexts& contexts);

}  // namespace commands
