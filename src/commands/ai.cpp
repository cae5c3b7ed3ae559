// `oakhollow ai`: hands a free prompt to the project-aware agent.
#include "agent/agent.hpp"
#include "commands/commands.hpp"
#include "index/store.hpp"
#include "util/files.hpp"

namespace commands {

namespace {

util::Result<void> runAi(cli::Context& ctx) {
    // Only the first argument is the prompt; `oakhollow ai explain this` asks "explain".
    const std::string prompt = ctx.args.front();
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());

    auto store = codeindex::NewStore(*cwd);
    if (!store) {
        return util::fail(util::Error::wrap("failed to open PKG", store.error()).message() +
                          " (try running 'oakhollow index' first)");
    }
    // The store is closed when it goes out of scope, on every way out.
    auto agent = agent::NewAgent(**store, ctx.getBool("debug"));
    if (!agent) return util::wrapErr("failed to initialize agent", agent.error());
    return agent->Resolve(prompt);
}

}  // namespace

std::unique_ptr<cli::Command> NewAiCommand() {
    auto cmd =
        cli::makeCommand("ai [prompt]", "Ask the AI agent explicitly",
                         "Send a prompt to the Oakhollow AI agent. The agent has access to your project context.");
    cmd->args = cli::ArgRule::atLeast(1);
    cmd->flags.push_back(cli::Flag{"debug", 0, cli::FlagType::Bool, "false", "Enable debug logging", false});
    cmd->run = runAi;
    return cmd;
}

}  // namespace commands
