// `oakhollow auth`: authentication helpers (the auth doctor).
#include "agent/agent.hpp"
#include "commands/commands.hpp"
#include "modules/auth/doctor.hpp"
#include "pkg/store.hpp"
#include "util/files.hpp"

namespace commands {

namespace {

util::Result<void> runAuthDoctor(cli::Context&) {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    auto store = pkg::NewStore(*cwd);
    if (!store) return util::wrapErr("failed to load PKG", store.error());
    auto ai = agent::NewAgent(**store, false);
    if (!ai) return util::wrapErr("failed to init AI agent", ai.error());
    return modules::auth::NewDoctor(*ai).Run();
}

}  // namespace

std::unique_ptr<cli::Command> NewAuthCommand() {
    auto cmd = cli::makeCommand("auth", "Manage authentication resources");
    auto doctor = cli::makeCommand("doctor", "Diagnose authentication issues");
    doctor->run = runAuthDoctor;
    cmd->addCommand(std::move(doctor));
    return cmd;
}

}  // namespace commands
