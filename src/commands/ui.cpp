// `oakhollow ui`: collects the project's theme files for the agent.
#include "assist/ui/ui_sync.hpp"
#include "commands/commands.hpp"
#include "commands/project.hpp"

namespace commands {

namespace {

// Opens the project's agent, passing the two error texts, then syncs the theme files from the
// project's work directory through that agent.
util::Result<void> runUiSync(cli::Context&) {
    auto project = openProjectAgent({"failed to load PKG", "failed to init AI agent"});
    if (!project) return util::fail(project.error());
    return assist::ui::NewUISync(*project->ai).Sync(project->workDir);
}

}  // namespace

std::unique_ptr<cli::Command> NewUiCommand() {
    auto cmd = cli::makeCommand("ui", "Manage UI resources");
    auto sync = cli::makeCommand("sync", "Sync UI theme configuration for the AI Agent");
    sync->run = runUiSync;
    cmd->addCommand(std::move(sync));
    return cmd;
}

}  // namespace commands
