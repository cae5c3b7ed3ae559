/*
 * Builds and runs the Node-based tool invocations around the dev command: a Node version check,
 * the `wrangler dev` spec for one worker and the `wrangler deploy` spec. The spec builders only
 * assemble a util::ProcessSpec, and the Run functions start it. Hyperdrive connection strings flow
 * from hyperdriveEnvVars into each dev server's extra environment.
 */
#include "devserver/toolchain.hpp"

#include <cctype>

#include "util/files.hpp"
#include "util/strings.hpp"

// The process environment, scanned directly so that a variable the user has set is not overridden
// by a default.
extern char** environ;

namespace devserver {
namespace {

constexpr const char* kNpxNoUpdateNotifier = "NPX_UPDATE_NOTIFIER=false";
constexpr const char* kDefaultApiUrlEntry = "OAKHOLLOW_API_URL=http://localhost:8787";

// Entries are NAME=value strings, so prefix must include the '=' to avoid matching longer names.
bool environmentHas(const std::string& prefix) {
    for (char** e = environ; e && *e; ++e) {
        if (util::startsWith(*e, prefix)) return true;
    }
    return false;
}

// The leading decimal number of text, or -1 when it does not start with one
// (or the number is too long to be a version).
int leadingNumber(const std::string& text) {
    // Accepts only an all-digit string of at most nine digits, so the int cannot overflow. "20"
    // gives 20, while "20-rc" gives -1.
    if (text.empty() || text.size() > 9) return -1;
    int n = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::map<std::string, std::string> hyperdriveEnvVars(const std::vector<PostgresDatabase>& databases) {
    std::map<std::string, std::string> vars;
    for (const auto& db : databases) {
        // Each database is exported under both prefixes with the same connection string. A later
        // database with the same binding overwrites the earlier one.
        vars[kHyperdriveEnvPrefix + db.Binding] = db.ConnectionString;
        vars[kLegacyHyperdriveEnvPrefix + db.Binding] = db.ConnectionString;
    }
    return vars;
}

util::Result<std::string> CheckNode() {
    util::ProcessSpec spec;
    spec.argv = {"node", "-v"};
    spec.in = util::Stream::Null;
    spec.out = util::Stream::Capture;
    spec.err = util::Stream::Capture;
    auto result = util::runProcess(spec);
    // A missing node, a start failure and a non-zero exit all give the same install message.
    if (!result || !result->success()) {
        return util::fail(
            std::string("Node.js is required for 'oakhollow dev' (D1 support). Install Node.js 18+ from ") +
            kNodeDownloadURL);
    }
    std::string version = util::trim(result->out);
    std::string digits = version;
    if (util::startsWith(digits, "v")) digits.erase(0, 1);
    // For "v20.11.1", the leading v is dropped and the first dot-separated piece "20" gives a
    // major of 20.
    int major = leadingNumber(util::split(digits, ".").front());
    // An unreadable major (-1) is let through. Only a readable number below kMinNodeMajor is
    // refused.
    if (major >= 0 && major < kMinNodeMajor) {
        return util::fail("Node.js 18+ required (found " + version + "). Install from " + kNodeDownloadURL);
    }
    // Returns the trimmed output as printed, still with its leading v.
    return version;
}

util::Result<util::ProcessSpec> wranglerDevSpec(const std::string& wranglerTomlPath, int port,
                                                const std::string& remoteEnv,
                                                const std::map<std::string, std::string>& hyperdriveEnvVars,
                                                const WranglerDevOptions& options) {
    auto config = util::absPath(wranglerTomlPath);
    if (!config) return util::fail(config.error());
    auto cwd = util::currentDir();
    // When the current directory cannot be read, root stays empty. The project-local wrangler is
    // then not looked for, and the spec gets an empty directory.
    std::string root = cwd ? *cwd : "";

    util::ProcessSpec spec;
    std::string local = util::joinPath(util::joinPath(util::joinPath(root, "node_modules"), ".bin"), "wrangler");
    // Prefers the project's own wrangler in node_modules/.bin under the current directory.
    // Otherwise npx runs the latest release, with -y so it does not prompt.
    if (!root.empty() && util::pathExists(local)) {
        spec.argv = {local};
    } else {
        spec.argv = {"npx", "-y", "wrangler@latest"};
    }
    for (const char* arg : {"dev", "--config"}) spec.argv.emplace_back(arg);
    // The configuration path is made absolute first, so it still resolves when the server runs
    // from root.
    spec.argv.push_back(*config);
    spec.argv.emplace_back("--port");
    spec.argv.push_back(std::to_string(port));
    // A remote environment adds --remote together with --env naming it.
    if (!remoteEnv.empty()) {
        spec.argv.insert(spec.argv.end(), {"--remote", "--env", remoteEnv});
    }
    // A negative inspector port adds no flag. Zero or more is passed through as given.
    if (options.inspectorPort >= 0) {
        spec.argv.emplace_back("--inspector-port");
        spec.argv.push_back(std::to_string(options.inspectorPort));
    }
    if (!options.persistTo.empty()) {
        spec.argv.emplace_back("--persist-to");
        spec.argv.push_back(options.persistTo);
    }

    spec.dir = root;
    spec.in = util::Stream::Null;
    // With an outputFd, stdout and stderr both go to that one descriptor. Otherwise they keep
    // ProcessSpec's defaults.
    if (options.outputFd >= 0) {
        spec.out = spec.err = util::Stream::Fd;
        spec.outputFd = options.outputFd;
    }
    // A session of its own, not only a group: with the kernel's
    // per-session CPU sharing (autogroups), servers in the CLI's session
    // would split one share between them and start far slower on a busy
    // machine than the same servers started from a shell.
    spec.group = util::ProcessGroup::NewSession;
    spec.extraEnv.emplace_back(kNpxNoUpdateNotifier);
    // Defaults OAKHOLLOW_API_URL to the local address only when the user has not set it.
    if (!environmentHas("OAKHOLLOW_API_URL=")) spec.extraEnv.emplace_back(kDefaultApiUrlEntry);
    // Hyperdrive variables are appended after the defaults, one NAME=value entry each.
    for (const auto& [name, value] : hyperdriveEnvVars) spec.extraEnv.push_back(name + "=" + value);
    return spec;
}

util::Result<util::ChildProcess> RunWranglerDev(const std::string& wranglerTomlPath, int port,
                                                const std::string& remoteEnv,
                                                const std::map<std::string, std::string>& hyperdriveEnvVars,
                                                const WranglerDevOptions& options) {
    auto spec = wranglerDevSpec(wranglerTomlPath, port, remoteEnv, hyperdriveEnvVars, options);
    if (!spec) return util::fail(spec.error());
    auto child = util::startProcess(*spec);
    // A start failure is wrapped with context. The child's later exit is left to the caller.
    if (!child) return util::wrapErr("failed to start wrangler", child.error());
    return std::move(*child);
}

util::Result<util::ProcessSpec> wranglerDeploySpec(const std::string& wranglerTomlPath, const std::string& env) {
    auto config = util::absPath(wranglerTomlPath);
    if (!config) return util::fail(config.error());
    util::ProcessSpec spec;
    // Deploy always goes through npx and the latest wrangler, unlike dev, which prefers the
    // project's copy.
    spec.argv = {"npx", "-y", "wrangler@latest", "deploy", "--config", *config};
    if (!env.empty()) spec.argv.insert(spec.argv.end(), {"--env", env});
    // Runs from the configuration's folder rather than the current directory.
    spec.dir = util::dirName(*config);
    spec.in = util::Stream::Null;
    spec.extraEnv.emplace_back(kNpxNoUpdateNotifier);
    return spec;
}

util::Result<void> RunWranglerDeploy(const std::string& wranglerTomlPath, const std::string& env) {
    auto spec = wranglerDeploySpec(wranglerTomlPath, env);
    if (!spec) return util::fail(spec.error());
    // Any failure runToSuccess reports is wrapped as a deploy failure.
    if (auto ran = util::runToSuccess(*spec); !ran) return util::wrapErr("wrangler deploy failed", ran.error());
    return util::ok();
}

}  // namespace devserver
