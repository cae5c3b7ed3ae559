// oakhollow deploy: publishes the project to the Oakhollow platform (bundle
// with esbuild, upload through the platform API) or, with --cloudflare, to the
// user's own Cloudflare account through wrangler; an AI pre-flight check runs
// before and an AI analysis after a failed deployment.

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "agent/agent.hpp"
#include "assist/deploy/deploy_agent.hpp"
#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "platform/client.hpp"
#include "project/config.hpp"
#include "project/credentials.hpp"
#include "project/link.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "wrangler/bundle.hpp"
#include "wrangler/provision.hpp"
#include "wrangler/toolchain.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

constexpr const char* kWorkerBundle = "dist/worker.js";

/// What the command line asked for.
struct DeployOptions {
    std::string service;  ///< first argument, or empty
    std::string env;
    bool cloudflare = false;
    bool isPublic = false;
    bool isPrivate = false;
};

/// The platform dashboard's base address: OAKHOLLOW_DASHBOARD_URL when set
/// and not empty, else the built-in address. Given without a trailing slash.
std::string dashboardURL() {
    const char* fromEnv = std::getenv("OAKHOLLOW_DASHBOARD_URL");
    return fromEnv && *fromEnv ? fromEnv : platform::kDashboardURL;
}

util::Error notLoggedIn() {
    return util::Error(
        "not logged in. Run 'oakhollow login' to deploy to Oakhollow.\n"
        "To deploy to your Cloudflare account instead, use: oakhollow deploy --cloudflare");
}

// Finds the platform project the deployment belongs to: the project key's
// own project, else the linked one, else the one named in oakhollow.toml,
// created (and linked) when the platform does not know it.
util::Result<void> resolveProject(const std::string& key, const platform::ValidateResponse& who,
                                  const project::OakhollowConfig& cfg) {
    if (who.KeyType == "project") {
        util::say("Authenticated as project: " + who.ProjectName + "\n");
        return util::ok();
    }
    if (auto linked = project::LoadLink(); linked && *linked) return util::ok();

    const std::string& name = cfg.Name;
    util::say("\U0001f50d Checking project '" + name + "'...\n");
    auto found = platform::GetProjectMetadata(key, name);
    if (found && !found->ProjectID.empty()) {
        util::say("\u2705 Found existing project: " + util::printable(found->Name) + " (" +
                  util::printable(found->ProjectID) + ")\n");
        return util::ok();
    }
    util::say("\U0001f195 Project '" + name + "' not found. Creating...\n");
    auto created = platform::CreateProject(key, name);
    if (!created) return util::wrapErr("failed to create project '" + name + "'", created.error());
    util::say("\u2705 Created project: " + util::printable(created->Name) + " (" + util::printable(created->ID) +
              ")\n");
    // The deployment goes on without a link; the next run simply asks again.
    if (project::SaveLink(created->ID)) {
        util::say("\U0001f517 Linked local directory to project " + util::printable(created->ID) + "\n");
    }
    return util::ok();
}

// Bundles the entry point into dist/worker.js. The old bundle is removed
// first so that a failed or skipped build can never upload it.
util::Result<void> buildWorker(const project::OakhollowConfig& cfg) {
    if (::unlink(kWorkerBundle) != 0 && errno != ENOENT) {
        return util::wrapErr("build failed", util::Error(util::osError("remove", kWorkerBundle, errno)));
    }
    util::Invocation build;
    build.argv = wrangler::mainBundleArgs(cfg);
    if (auto built = util::runToSuccess(build); !built) return util::wrapErr("build failed", built.error());
    struct stat st;
    if (::stat(kWorkerBundle, &st) != 0) {
        return util::wrapErr(util::format("build output not found at %s", kWorkerBundle),
                             util::Error(util::osError("stat", kWorkerBundle, errno)));
    }
    return util::ok();
}

util::Result<void> deployToOakhollow(const std::string& key, const project::OakhollowConfig& cfg,
                                     const DeployOptions& opts) {
    const std::string name = opts.service.empty() ? cfg.Name : opts.service;
    util::say("\U0001f680 Deploying to Oakhollow (" + opts.env + ")...\n");
    if (auto built = buildWorker(cfg); !built) return built;

    auto deployed =
        platform::Deploy(key, kWorkerBundle, opts.env, name.empty() ? "default" : name, opts.isPublic, opts.isPrivate);
    if (!deployed) return util::fail(deployed.error());
    util::say("\n\u2705 Deployed to Oakhollow!\n");
    util::say("   URL: " + util::printable(deployed->PublicURL) + "\n");
    if (!deployed->Project.Slug.empty()) {
        util::say("   Dashboard: " + dashboardURL() + "/project/" + util::printable(deployed->Project.Slug) + "\n");
    }
    return util::ok();
}

util::Result<void> deployPlatform(const project::OakhollowConfig& cfg, const DeployOptions& opts) {
    // Only the stored login counts: a key from the environment or from
    // oakhollow.toml is not enough to publish.
    auto stored = project::LoadCredentials();
    if (!stored || !*stored || (*stored)->APIKey.empty()) return util::fail(notLoggedIn());
    const std::string key = (*stored)->APIKey;

    auto who = platform::Validate(key);
    if (!who) {
        return util::fail("API key invalid or unreachable: " + who.error().message() +
                          "\nRun 'oakhollow login' to fix. Or use --cloudflare to deploy to your Cloudflare account.");
    }
    if (auto project = resolveProject(key, *who, cfg); !project) return project;
    return deployToOakhollow(key, cfg, opts);
}

util::Result<void> deployCloudflare(project::OakhollowConfig& cfg, const std::string& env) {
    util::say("\U0001f50d Checking resources in oakhollow.toml...\n");
    auto cwd = util::currentDir();
    if (auto provisioned = wrangler::ProvisionCloudflareResources(cfg, env, cwd ? *cwd : "."); !provisioned) {
        return util::wrapErr("provision resources", provisioned.error());
    }
    // Read again so the IDs that provisioning wrote are the ones deployed.
    auto fresh = project::ParseOakhollowToml("oakhollow.toml");
    if (!fresh) return util::wrapErr("failed to re-parse config", fresh.error());
    if (auto written = wrangler::GenerateWranglerToml(*fresh, "wrangler.toml"); !written) {
        return util::wrapErr("failed to generate wrangler.toml", written.error());
    }
    util::say("\n\U0001f680 Deploying to your Cloudflare account (" + env + ")...\n");
    if (auto deployed = wrangler::RunWranglerDeploy("wrangler.toml", env); !deployed) return deployed;
    util::say("\n\u2705 Deployment successful!\n");
    return util::ok();
}

util::Result<void> deployService(const DeployOptions& opts) {
    if (opts.env != "staging" && opts.env != "production") {
        return util::fail("invalid env " + util::quote(opts.env) + ": use staging or production");
    }
    if (projectConfigMissing()) {
        return util::fail("oakhollow deploy requires you to have an oakhollow.toml file in your project");
    }
    if (opts.isPublic && opts.isPrivate) return util::fail("cannot specify both --public and --private flags");
    if (auto node = wrangler::CheckNode(); !node) return util::fail(node.error());
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    project::EnsureDefaultD1(*cfg);
    if (opts.cloudflare) return deployCloudflare(*cfg, opts.env);
    return deployPlatform(*cfg, opts);
}

util::Result<void> runDeploy(cli::Context& ctx) {
    auto project = openProjectAgent({"failed to open PKG", "failed to init AI"});
    if (!project) return util::fail(project.error());
    auto helper = assist::deploy::NewDeployAgent(*project->ai);
    if (auto checked = helper.PreCheck(); !checked) return checked;

    util::say("\U0001f680 Deploying project...\n");
    DeployOptions opts;
    opts.service = ctx.args.empty() ? "" : ctx.args.front();
    opts.env = ctx.getString("env");
    opts.cloudflare = ctx.getBool("cloudflare");
    opts.isPublic = ctx.getBool("public");
    opts.isPrivate = ctx.getBool("private");
    auto deployed = deployService(opts);
    if (!deployed) {
        // The analysis only advises; the deployment's own error is what fails.
        (void)helper.AnalyzeFailure(deployed.error());
        return deployed;
    }
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewDeployCommand() {
    auto cmd = cli::makeCommand("deploy [service-name]", "Deploy services to Oakhollow cloud",
                                "Deploy your services with two clear options:\n"
                                "\n"
                                "  Default (Oakhollow):  oakhollow deploy\n"
                                "    Deploys to Oakhollow's infrastructure. Requires login.\n"
                                "    Run 'oakhollow login' first. Shows in admin Custom Logic.\n"
                                "\n"
                                "  Your own account:     oakhollow deploy --cloudflare\n"
                                "    Deploys to your Cloudflare account via wrangler.\n"
                                "    Requires: npx wrangler login (or CLOUDFLARE_API_TOKEN)\n"
                                "\n"
                                "Examples:\n"
                                "  oakhollow deploy --env staging\n"
                                "  oakhollow deploy --env production\n"
                                "  oakhollow deploy --cloudflare --env staging");
    cmd->args = cli::ArgRule::any();
    cmd->flags = {
        {"env", 'e', cli::FlagType::String, "staging", "Target environment (staging/production)"},
        {"all", 0, cli::FlagType::Bool, "false", "Deploy all services"},
        {"cloudflare", 0, cli::FlagType::Bool, "false", "Deploy to your Cloudflare account (default: Oakhollow)"},
        {"public", 0, cli::FlagType::Bool, "false", "Make the deployed service publicly accessible"},
        {"private", 0, cli::FlagType::Bool, "false", "Make the deployed service private (requires authentication)"},
    };
    cmd->run = runDeploy;
    return cmd;
}

}  // namespace commands
