// `oakhollow ui`: collects the project's theme files for the agent.
#include "agent/agent.hpp"
#include "commands/commands.hpp"
#include "modules/ui/ui_sync.hpp"
#include "pkg/store.hpp"
#include "util/files.hpp"

namespace commands {

namespace {

util::Result<void> runUiSync(cli::Context&) {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    auto store = pkg::NewStore(*cwd);
    if (!store) return util::wrapErr("failed to load PKG", store.error());
    auto ai = agent::NewAgent(**store, false);
    if (!ai) return util::wrapErr("failed to init AI agent", ai.error());
    return modules::ui::NewUISync(*ai).Sync(*cwd);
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
