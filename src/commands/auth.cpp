// `oakhollow auth`: authentication helpers (the auth doctor).
#include "assist/auth/doctor.hpp"
#include "commands/commands.hpp"
#include "commands/project.hpp"

namespace commands {

namespace {

// Opens the project together with its AI agent and hands that agent to the auth doctor; an opening
// failure is returned unchanged and no doctor is built.
util::Result<void> runAuthDoctor(cli::Context&) {
    auto project = openProjectAgent({"failed to load PKG", "failed to init AI agent"});
    if (!project) return util::fail(project.error());
    return assist::auth::NewDoctor(*project->ai).Run();
}

}  // namespace

// The "auth" command has no handler of its own; only its "doctor" subcommand runs anything.
std::unique_ptr<cli::Command> NewAuthCommand() {
    auto cmd = cli::makeCommand("auth", "Manage authentication resources");
    auto doctor = cli::makeCommand("doctor", "Diagnose authentication issues");
    doctor->run = runAuthDoctor;
    cmd->addCommand(std::move(doctor));
    return cmd;
}

}  // namespace commands
