// oakhollow resources create: creates the project's placeholder D1 databases
// in the user's Cloudflare account and writes their IDs into oakhollow.toml.

#include <sys/stat.h>
#include <cerrno>

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "wrangler/provision.hpp"

namespace commands {

namespace {

// Runs the create subcommand as a fixed sequence: oakhollow.toml must exist and parse, and env
// must be one it declares, before anything is provisioned. Each check returns its error first. An
// empty env targets the top-level worker, as the progress message says.
util::Result<void> runResourcesCreate(const std::string& env) {
    if (projectConfigMissing()) return util::fail(kNoProjectConfig);
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    // checkEnvironment rejects an environment the config does not declare, so no account call is
    // made for it.
    if (auto declared = project::checkEnvironment(*cfg, env); !declared) return util::fail(declared.error());

    util::say("\U0001f50d Provisioning resources for " + (env.empty() ? std::string("the top-level worker") : env) +
              "...\n");
    // If the working directory cannot be read, provisioning gets the relative path "." instead,
    // which names the same folder.
    auto cwd = util::currentDir();
    if (auto done = wrangler::ProvisionCloudflareResources(*cfg, env, cwd ? *cwd : "."); !done) {
        return util::fail(done.error());
    }
    util::say("\n\u2705 Resources ready. Run 'oakhollow deploy --cloudflare' to deploy.\n");
    return util::ok();
}

}  // namespace

// Builds the "resources" group with a single "create" subcommand. The shown code sets no run
// action on the group itself.
std::unique_ptr<cli::Command> NewResourcesCommand() {
    auto cmd = cli::makeCommand("resources", "Provision Cloudflare resources in your account",
                                "Create D1, KV, R2, Queues (etc.) in your Cloudflare account based on oakhollow.toml.\n"
                                "Use with --cloudflare before deploy, or run standalone to set up resources.\n"
                                "\n"
                                "Requires: npx wrangler login (or CLOUDFLARE_API_TOKEN)\n"
                                "\n"
                                "Examples:\n"
                                "  oakhollow resources create --env staging\n"
                                "  oakhollow resources create --env production");

    auto create = cli::makeCommand("create", "Create resources (D1, KV, etc.) in your Cloudflare account",
                                   "Auto-provisions resources from oakhollow.toml when IDs are placeholders.\n"
                                   "Updates oakhollow.toml with real IDs. Run before deploy --cloudflare or let "
                                   "deploy auto-run this.");
    // --env (short -e) defaults to the empty string, which runResourcesCreate treats as the
    // top-level worker.
    create->flags = {{"env", 'e', cli::FlagType::String, "", "Target environment (one oakhollow.toml declares)"}};
    // The flag is read when the command runs, not when the tree is built.
    create->run = [](cli::Context& ctx) { return runResourcesCreate(ctx.getString("env")); };
    cmd->addCommand(std::move(create));
    return cmd;
}

}  // namespace commands
