/*
 * Defines the link command, which takes exactly one project ID and records it with
 * project::SaveLink without contacting the platform. An empty ID or a failed save becomes the
 * command's error, and success prints the next steps.
 */
#include <string>

#include "commands/commands.hpp"
#include "project/link.hpp"
#include "util/output.hpp"

namespace commands {

namespace {

/// Records projectID as this directory's platform project, without asking the platform.
util::Result<void> linkProject(const std::string& projectID) {
    // An empty string still counts as one argument, so the argument rule lets it through and this
    // check rejects it.
    if (projectID.empty()) return util::fail("project ID is required");
    auto saved = project::SaveLink(projectID);
    if (!saved) return util::wrapErr("save link", saved.error());
    util::say("✅ Linked to project " + projectID +
              "\n   Run 'oakhollow login' if you haven't, then 'oakhollow deploy'\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewLinkCommand() {
    auto cmd = cli::makeCommand(
        "link [project-id]", "Link this project to an Oakhollow project",
        "Link your local project to an Oakhollow project by ID.\n\n"
        "Get the project ID from the Oakhollow dashboard (Project Settings).\n"
        "After linking, 'oakhollow deploy' will deploy to Oakhollow instead of your Cloudflare account.");
    cmd->args = cli::ArgRule::exact(1);
    // Because the argument rule requires exactly one argument, at(0) reads that argument.
    cmd->run = [](cli::Context& ctx) { return linkProject(ctx.args.at(0)); };
    return cmd;
}

}  // namespace commands
