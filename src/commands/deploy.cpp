// oakhollow deploy: publishes the project's workers (the main worker, one
// service by name, or all of them) to the Oakhollow platform (each bundled
// from its own entry with esbuild, uploaded through the platform API) or,
// with --cloudflare, to the user's own Cloudflare account through wrangler,
// each worker with its own generated configuration. Unless AI is switched
// off, an AI pre-flight check runs before and an AI analysis after a failed
// deployment.

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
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
#include "selfheal/failure_report.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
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
constexpr const char* kStateDir = ".oakhollow";

/// What the command line asked for.
struct DeployOptions {
    std::string service;  ///< first argument, or empty
    std::string env;
    bool all = false;
    bool cloudflare = false;
    bool isPublic = false;
    bool isPrivate = false;
    bool dryRun = false;
};

// The environment the platform deploys to when none is named.
constexpr const char* kPlatformDefaultEnv = "staging";

/// One worker of the project to deploy: the main worker (service empty)
/// or one of its services.
struct DeployTarget {
    std::string name;                         ///< the name it is uploaded under
    std::optional<project::Service> service;  ///< empty for the main worker
};

/// What one deployed worker gave back, for the summary and --json.
struct Deployed {
    std::string name;
    std::string url;
    std::string dashboard;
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

// The workers the command line names: the main worker alone by default (or
// when its own name is given), one service by its name, or with --all the
// main worker and then every service in the order oakhollow.toml lists them.
// A name the project does not have is refused: deploying it would publish
// some other worker's code under that name.
util::Result<std::vector<DeployTarget>> chooseTargets(const project::OakhollowConfig& cfg, const DeployOptions& opts) {
    if (opts.all && !opts.service.empty()) {
        return util::fail("cannot use --all with a service name ('" + opts.service + "'): choose one");
    }
    std::vector<DeployTarget> targets;
    if (opts.all || opts.service.empty() || opts.service == cfg.Name) {
        targets.push_back({opts.service.empty() ? cfg.Name : opts.service, std::nullopt});
    }
    for (const auto& svc : cfg.Services) {
        if (opts.all || svc.Name == opts.service) targets.push_back({svc.Name, svc});
    }
    if (!targets.empty()) return targets;

    std::vector<std::string> known{cfg.Name + " (main worker)"};
    for (const auto& svc : cfg.Services) known.push_back(svc.Name);
    return util::fail("unknown service '" + opts.service + "': this project's workers are " + util::join(known, ", "));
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

// Bundles the target's own entry point (dist/worker.js for the main worker,
// dist/<service>.js for a service) and returns the bundle's path. The old
// bundle is removed first so that a failed or skipped build can never
// upload it.
util::Result<std::string> buildWorker(const project::OakhollowConfig& cfg, const DeployTarget& target) {
    const std::string bundle = target.service ? wrangler::serviceBundlePath(*target.service) : kWorkerBundle;
    if (::unlink(bundle.c_str()) != 0 && errno != ENOENT) {
        return util::wrapErr("build failed", util::Error(util::osError("remove", bundle, errno)));
    }
    if (!target.service) {
        if (auto router = wrangler::writeRouterEntry(cfg); !router)
            return util::wrapErr("build failed", router.error());
    }
    util::Invocation build;
    build.argv = target.service ? wrangler::serviceBundleArgs(cfg, *target.service) : wrangler::mainBundleArgs(cfg);
    if (auto built = util::runToSuccess(build); !built) return util::wrapErr("build failed", built.error());
    struct stat st;
    if (::stat(bundle.c_str(), &st) != 0) {
        return util::wrapErr(util::format("build output not found at %s", bundle.c_str()),
                             util::Error(util::osError("stat", bundle, errno)));
    }
    return bundle;
}

util::Result<Deployed> deployToOakhollow(const std::string& key, const project::OakhollowConfig& cfg,
                                         const DeployTarget& target, const DeployOptions& opts) {
    const std::string env = opts.env.empty() ? kPlatformDefaultEnv : opts.env;
    util::say("\U0001f680 Deploying to Oakhollow (" + env + ")...\n");
    auto bundle = buildWorker(cfg, target);
    if (!bundle) return util::fail(bundle.error());

    const std::string name = target.name.empty() ? "default" : target.name;
    if (opts.dryRun) {
        struct stat st {};
        const auto size = ::stat(bundle->c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
        util::say("\U0001f50e Dry run: would upload " + *bundle + " (" + std::to_string(size) + " bytes) as '" +
                  util::printable(name) + "' to " + env + "; nothing was uploaded\n");
        return Deployed{name, "", ""};
    }
    auto deployed = platform::Deploy(key, *bundle, env, name, opts.isPublic, opts.isPrivate);
    if (!deployed) return util::fail(deployed.error());
    Deployed result{name, deployed->PublicURL, ""};
    util::say("\n\u2705 Deployed to Oakhollow!\n");
    util::say("   URL: " + util::printable(deployed->PublicURL) + "\n");
    if (!deployed->Project.Slug.empty()) {
        result.dashboard = dashboardURL() + "/project/" + util::printable(deployed->Project.Slug);
        util::say("   Dashboard: " + result.dashboard + "\n");
    }
    return result;
}

// Deploys the targets one after the other and stops at the first failure,
// whose error then says which workers are already out.
template <typename DeployOne>
util::Result<std::vector<Deployed>> deployEach(const std::vector<DeployTarget>& targets, DeployOne deployOne) {
    std::vector<Deployed> done;
    for (const auto& target : targets) {
        auto one = deployOne(target);
        if (!one) {
            if (targets.size() == 1) return util::fail(one.error());
            std::vector<std::string> names;
            names.reserve(done.size());
            for (const auto& d : done) names.push_back(d.name);
            const std::string already =
                names.empty() ? "none deployed" : "already deployed: " + util::join(names, ", ");
            return util::wrapErr("deploying '" + target.name + "' failed (" + already + ")", one.error());
        }
        if (targets.size() > 1) util::say("\u2705 [" + one->name + "] deployed\n");
        done.push_back(*one);
    }
    return done;
}

util::Result<std::vector<Deployed>> deployPlatform(const project::OakhollowConfig& cfg,
                                                   const std::vector<DeployTarget>& targets,
                                                   const DeployOptions& opts) {
    if (opts.dryRun) {
        return deployEach(targets,
                          [&](const DeployTarget& target) { return deployToOakhollow("", cfg, target, opts); });
    }
    // The key in force, found the way whoami finds it: OAKHOLLOW_API_KEY,
    // then oakhollow.toml, then the stored login.
    const std::string key = project::GetAPIKey();
    if (key.empty()) return util::fail(notLoggedIn());

    auto who = platform::Validate(key);
    if (!who) {
        return util::fail("API key invalid or unreachable: " + who.error().message() +
                          "\nRun 'oakhollow login' to fix. Or use --cloudflare to deploy to your Cloudflare account.");
    }
    if (auto project = resolveProject(key, *who, cfg); !project) return util::fail(project.error());
    return deployEach(targets, [&](const DeployTarget& target) { return deployToOakhollow(key, cfg, target, opts); });
}

// Writes the wrangler file a target deploys with: wrangler.toml for the main
// worker, .oakhollow/wrangler-<service>.toml for a service (the same files
// `dev` runs them from).
util::Result<std::string> writeTargetConfig(const project::OakhollowConfig& cfg, const DeployTarget& target) {
    if (!target.service) {
        if (auto written = wrangler::GenerateWranglerToml(cfg, "wrangler.toml"); !written) {
            return util::wrapErr("failed to generate wrangler.toml", written.error());
        }
        return std::string("wrangler.toml");
    }
    if (auto made = util::mkdirAll(kStateDir, 0755); !made) {
        return util::wrapErr("failed to create .oakhollow directory", made.error());
    }
    const std::string path = util::joinPath(kStateDir, "wrangler-" + target.service->Name + ".toml");
    if (auto written = wrangler::GenerateWranglerTomlForService(cfg, *target.service, path); !written) {
        return util::wrapErr("failed to generate " + path, written.error());
    }
    return path;
}

// wrangler's own dry run of every target: it bundles, checks the
// configuration and lists the bindings it would upload; nothing is created
// or uploaded (so nothing is provisioned either).
util::Result<std::vector<Deployed>> dryRunCloudflare(const project::OakhollowConfig& cfg,
                                                     const std::vector<DeployTarget>& targets, const std::string& env) {
    return deployEach(targets, [&](const DeployTarget& target) -> util::Result<Deployed> {
        auto config = writeTargetConfig(cfg, target);
        if (!config) return util::fail(config.error());
        const std::string outdir = util::joinPath(kStateDir, "dry-run/" + target.name);
        if (auto made = util::mkdirAll(outdir, 0755); !made) return util::fail(made.error());
        auto invocation = wrangler::wranglerDeployInvocation(*config, env);
        if (!invocation) return util::fail(invocation.error());
        auto out = util::absPath(outdir);
        if (!out) return util::fail(out.error());
        invocation->argv.insert(invocation->argv.end(), {"--dry-run", "--outdir", *out});
        util::say("\n\U0001f50e Dry run of " +
                  (target.service ? "service '" + target.name + "'" : "'" + target.name + "'") +
                  (env.empty() ? std::string() : " (" + env + ")") + " with " + *config + ":\n");
        if (auto ran = util::runToSuccess(*invocation); !ran)
            return util::wrapErr("wrangler deploy --dry-run failed", ran.error());
        return Deployed{target.name, "", ""};
    });
}

util::Result<std::vector<Deployed>> deployCloudflare(project::OakhollowConfig& cfg,
                                                     const std::vector<DeployTarget>& targets, const std::string& env) {
    util::say("\U0001f50d Checking resources in oakhollow.toml...\n");
    auto cwd = util::currentDir();
    if (auto provisioned = wrangler::ProvisionCloudflareResources(cfg, env, cwd ? *cwd : "."); !provisioned) {
        return util::wrapErr("provision resources", provisioned.error());
    }
    // Read again so the IDs that provisioning wrote are the ones deployed.
    auto fresh = project::ParseOakhollowToml("oakhollow.toml");
    if (!fresh) return util::wrapErr("failed to re-parse config", fresh.error());
    return deployEach(targets, [&](const DeployTarget& target) -> util::Result<Deployed> {
        auto config = writeTargetConfig(*fresh, target);
        if (!config) return util::fail(config.error());
        util::say("\n\U0001f680 Deploying " + (target.service ? "service '" + target.name + "' " : std::string()) +
                  "to your Cloudflare account" + (env.empty() ? std::string() : " (" + env + ")") + "...\n");
        if (auto deployed = wrangler::RunWranglerDeploy(*config, env); !deployed) return util::fail(deployed.error());
        util::say("\n\u2705 Deployment successful!\n");
        return Deployed{target.name, "", ""};
    });
}

util::Result<std::vector<Deployed>> deployService(const DeployOptions& opts) {
    if (projectConfigMissing()) {
        return util::fail("oakhollow deploy requires you to have an oakhollow.toml file in your project");
    }
    if (opts.isPublic && opts.isPrivate) return util::fail("cannot specify both --public and --private flags");
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    // The worker deployed needs a name: the environment's own, else the
    // project's (never one made up).
    const project::Environment* target = cfg->environment(opts.env);
    if (!target || target->WorkerName.empty() || !cfg->Services.empty()) {
        if (auto named = project::requireName(*cfg); !named) return util::fail(named.error());
    }
    // wrangler deploys an environment only when the file declares it (else
    // it would make up a worker "<name>-<env>"); the platform also knows its
    // own staging and production.
    const bool platformEnv = !opts.cloudflare && (opts.env == "staging" || opts.env == "production");
    if (!platformEnv) {
        if (auto declared = project::checkEnvironment(*cfg, opts.env); !declared) return util::fail(declared.error());
    }
    if (auto node = wrangler::CheckNode("."); !node) return util::fail(node.error());
    auto targets = chooseTargets(*cfg, opts);
    if (!targets) return util::fail(targets.error());
    if (opts.cloudflare && opts.dryRun) return dryRunCloudflare(*cfg, *targets, opts.env);
    if (opts.cloudflare) return deployCloudflare(*cfg, *targets, opts.env);
    return deployPlatform(*cfg, *targets, opts);
}

// With --json the progress (ours and the build's) goes to standard error so
// that standard output carries exactly one JSON document. Restores the
// streams when destroyed.
class JsonStdout {
public:
    explicit JsonStdout(bool active) {
        if (!active) return;
        std::fflush(stdout);
        m_saved = ::dup(1);
        if (m_saved >= 0) ::dup2(2, 1);
    }
    ~JsonStdout() {
        if (m_saved < 0) return;
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }
    JsonStdout(const JsonStdout&) = delete;
    JsonStdout& operator=(const JsonStdout&) = delete;

private:
    int m_saved = -1;
};

std::string resultJson(const DeployOptions& opts, const std::vector<Deployed>& deployed) {
    nlohmann::ordered_json out;
    out["target"] = opts.cloudflare ? "cloudflare" : "oakhollow";
    out["env"] = opts.env;
    out["deployed"] = nlohmann::ordered_json::array();
    for (const auto& d : deployed) {
        nlohmann::ordered_json one;
        one["name"] = d.name;
        if (!d.url.empty()) one["url"] = d.url;
        if (!d.dashboard.empty()) one["dashboard"] = d.dashboard;
        out["deployed"].push_back(one);
    }
    return util::jsonText(out, 2) + "\n";
}

util::Result<void> runDeploy(cli::Context& ctx) {
    DeployOptions opts;
    opts.service = ctx.args.empty() ? "" : ctx.args.front();
    opts.env = ctx.getString("env");
    opts.cloudflare = ctx.getBool("cloudflare");
    // The platform's own default; wrangler's is the top-level worker.
    if (opts.env.empty() && !opts.cloudflare) opts.env = kPlatformDefaultEnv;
    opts.all = ctx.getBool("all");
    opts.cloudflare = ctx.getBool("cloudflare");
    opts.isPublic = ctx.getBool("public");
    opts.isPrivate = ctx.getBool("private");
    opts.dryRun = ctx.getBool("dry-run");
    const bool json = ctx.getBool("json");

    util::Result<std::vector<Deployed>> deployed = std::vector<Deployed>{};
    {
        JsonStdout redirect(json);
        if (selfheal::aiSwitchedOff()) {
            util::say("\u2139\ufe0f  AI is off: no pre-flight check or failure analysis\n");
            util::say("\U0001f680 Deploying project...\n");
            deployed = deployService(opts);
        } else {
            auto project = openProjectAgent({"failed to open PKG", "failed to init AI"});
            if (!project) return util::fail(project.error());
            auto helper = assist::deploy::NewDeployAgent(*project->ai);
            if (auto checked = helper.PreCheck(); !checked) return checked;

            util::say("\U0001f680 Deploying project...\n");
            deployed = deployService(opts);
            // The analysis only advises; the deployment's own error is what fails.
            if (!deployed) (void)helper.AnalyzeFailure(deployed.error());
        }
    }
    if (!deployed) return util::fail(deployed.error());
    if (json) util::say(resultJson(opts, *deployed));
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
                                "Without --env, Cloudflare deploys get the top-level worker under its own\n"
                                "name and Oakhollow deploys go to staging; --env takes any environment\n"
                                "oakhollow.toml declares ([env.<name>]).\n"
                                "\n"
                                "Examples:\n"
                                "  oakhollow deploy --env production\n"
                                "  oakhollow deploy --cloudflare\n"
                                "  oakhollow deploy --cloudflare --env staging --dry-run");
    cmd->args = cli::ArgRule::any();
    cmd->flags = {
        {"env", 'e', cli::FlagType::String, "", "Target environment (one oakhollow.toml declares)"},
        {"all", 0, cli::FlagType::Bool, "false", "Deploy all services"},
        {"cloudflare", 0, cli::FlagType::Bool, "false", "Deploy to your Cloudflare account (default: Oakhollow)"},
        {"public", 0, cli::FlagType::Bool, "false", "Make the deployed service publicly accessible"},
        {"private", 0, cli::FlagType::Bool, "false", "Make the deployed service private (requires authentication)"},
        {"json", 0, cli::FlagType::Bool, "false", "Print the result as JSON (progress goes to standard error)"},
        {"dry-run", 0, cli::FlagType::Bool, "false",
         "Build and check every worker it would deploy (wrangler's own dry run with --cloudflare); upload nothing"},
    };
    cmd->run = runDeploy;
    return cmd;
}

}  // namespace commands
