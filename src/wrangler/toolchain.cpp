/*
 * Builds the child processes that run Node and wrangler. wranglerBinary finds a local wrangler by
 * walking up from the project root. wranglerInvocation is the common base of every wrangler
 * command: it adds the generated wrangler.toml and a one-time note about hand-written
 * wrangler.json(c). CheckNode compares `node -v` with the floor that wranglerNodeFloor reads from
 * the local wrangler's package.json. The dev and deploy builders take the CLI's working directory
 * as the project root and add their own flags and environment; RunWranglerDev starts the result in
 * the background, while RunWranglerDeploy waits for it to finish.
 */
#include "wrangler/toolchain.hpp"

#include <cctype>
#include <tuple>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

// The process environment as the C runtime holds it; environmentHas scans it directly.
extern char** environ;

namespace wrangler {
namespace {

constexpr const char* kNpxNoUpdateNotifier = "NPX_UPDATE_NOTIFIER=false";
constexpr const char* kDefaultApiUrlEntry = "OAKHOLLOW_API_URL=http://localhost:8787";

// Callers include the '=' in prefix, so "OAKHOLLOW_API_URL=" matches that variable even when it is
// set to empty text, but not OAKHOLLOW_API_URL_OLD.
bool environmentHas(const std::string& prefix) {
    for (char** e = environ; e && *e; ++e) {
        if (util::startsWith(*e, prefix)) return true;
    }
    return false;
}

}  // namespace

std::string wranglerBinary(const std::string& projectRoot) {
    // An empty root means there is no folder to search, so callers fall back to npx.
    if (projectRoot.empty()) return "";
    // As Node resolves a package: the folder's node_modules, then each
    // parent's (npm workspaces hoist dependencies to the top), up to the
    // filesystem root.
    std::string dir = projectRoot;
    while (true) {
        std::string candidate = util::joinPath(dir, "node_modules/.bin/wrangler");
        if (util::pathExists(candidate)) return candidate;
        // Tracing "/home/u/app": it checks /home/u/app, /home/u, /home and then "/" before giving
        // up. A relative root such as "apps/api" checks "apps/api" and "apps", then stops when no
        // slash is left.
        if (dir == "/" || dir.empty()) return "";
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) return "";
        // A slash at position 0 means the parent is the filesystem root, which is kept as "/"
        // instead of becoming empty.
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
}

namespace {

bool hasConfigFlag(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        // Anything after "--" is not read as a wrangler option, so a config flag there does not
        // count.
        if (a == "--") break;
        if (a == "-c" || a == "--config" || util::startsWith(a, "--config=") || util::startsWith(a, "-c=")) return true;
    }
    return false;
}

}  // namespace

void sayWhichConfigIsUsed(const std::string& projectRoot) {
    // said becomes true only when a warning is printed, so a call for a root without such files
    // leaves later calls free to warn.
    static bool said = false;
    if (said) return;
    // wrangler.json is checked before wrangler.jsonc, and only the first one found is named.
    for (const char* name : {"wrangler.json", "wrangler.jsonc"}) {
        if (!util::pathExists(util::joinPath(projectRoot, name))) continue;
        said = true;
        util::warn(std::string(name) +
                   " here is not what oakhollow uses: it runs wrangler with the generated wrangler.toml "
                   "(plain wrangler commands can do the same: npx wrangler <cmd> -c wrangler.toml)");
        return;
    }
}

util::Invocation wranglerInvocation(const std::string& projectRoot, const std::vector<std::string>& args) {
    util::Invocation invocation;
    const std::string local = wranglerBinary(projectRoot);
    if (!local.empty()) {
        invocation.argv = {local};
    } else {
        invocation.argv = {"npx", "-y", kPinnedWranglerPackage};
    }
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    const std::string generated = util::joinPath(projectRoot, "wrangler.toml");
    // An explicit -c or --config in args wins. Without a generated wrangler.toml, nothing is added
    // and wrangler chooses its own file.
    if (!projectRoot.empty() && !hasConfigFlag(args) && util::pathExists(generated)) {
        invocation.argv.insert(invocation.argv.end(), {"--config", generated});
    }
    if (!projectRoot.empty()) sayWhichConfigIsUsed(projectRoot);
    invocation.dir = projectRoot;
    // Appended for a local binary as well, not only when npx runs.
    invocation.extraEnv.emplace_back(kNpxNoUpdateNotifier);
    return invocation;
}

std::map<std::string, std::string> hyperdriveEnvVars(const std::vector<project::PostgresDatabase>& databases) {
    std::map<std::string, std::string> vars;
    for (const auto& db : databases) {
        // Both prefixes get the same string: binding "DB" yields one key ending in _DB under each
        // prefix. If two databases share a binding, only the later one's string is kept.
        vars[kHyperdriveEnvPrefix + db.Binding] = db.ConnectionString;
        vars[kLegacyHyperdriveEnvPrefix + db.Binding] = db.ConnectionString;
    }
    return vars;
}

std::optional<NodeVersion> parseNodeVersion(const std::string& text) {
    // A bare version, "v"-prefixed as `node -v` prints it, or the lower
    // bound of a range (">=22.19.0", "^22.19.0").
    std::string rest = util::trim(text);
    // Each prefix is stripped at most once, in this order. ">= v22" becomes "22", but "v>=22" is
    // left as ">=22" and gives nothing.
    for (const char* prefix : {">=", "^", "~", "v"}) {
        if (util::startsWith(rest, prefix)) rest = util::trim(rest.substr(std::string(prefix).size()));
    }
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) return std::nullopt;
    int parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int& part : parts) {
        std::size_t end = i;
        while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end])) && end - i < 9) ++end;
        // Missing parts stay 0. "22.x" gives 22.0.0, "22.19" gives 22.19.0, and "22.19.0-rc.1"
        // stops at '-' and gives 22.19.0.
        if (end == i) break;
        part = std::stoi(rest.substr(i, end - i));
        if (end >= rest.size() || rest[end] != '.') break;
        i = end + 1;
    }
    return NodeVersion{parts[0], parts[1], parts[2]};
}

std::optional<NodeVersion> wranglerNodeFloor(const std::string& projectRoot) {
    const std::string binary = wranglerBinary(projectRoot);
    const std::optional<NodeVersion> unknown =
        binary.empty() ? std::optional<NodeVersion>(kWranglerNodeFloor) : std::nullopt;
    if (binary.empty()) return unknown;
    // <dir>/node_modules/.bin/wrangler -> <dir>/node_modules/wrangler
    const std::string modules = util::dirName(util::dirName(binary));
    auto text = util::readFile(util::joinPath(modules, "wrangler/package.json"));
    if (!text) return unknown;
    auto parsed = util::parseJson<nlohmann::json>(*text);
    if (!parsed || !parsed->is_object()) return unknown;
    auto engines = parsed->find("engines");
    if (engines == parsed->end() || !engines->is_object()) return unknown;
    auto node = engines->find("node");
    if (node == engines->end() || !node->is_string()) return unknown;
    auto floor = parseNodeVersion(node->get<std::string>());
    // An engines.node value that parseNodeVersion cannot read also yields unknown.
    return floor ? floor : unknown;
}

namespace {

// "22.19.0" -> "22.19", "18.0.0" -> "18".
std::string versionText(const NodeVersion& v) {
    std::string out = std::to_string(v.major);
    // The minor is kept whenever the patch is non-zero, so 22.0.1 prints as "22.0.1" rather than
    // "22.1".
    if (v.minor != 0 || v.patch != 0) out += "." + std::to_string(v.minor);
    if (v.patch != 0) out += "." + std::to_string(v.patch);
    return out;
}

}  // namespace

util::Result<std::string> CheckNode(const std::string& projectRoot) {
    // With no local wrangler, the floor is 22.19.0 and need is "22.19". With a local wrangler that
    // declares nothing, the floor is 18.0.0 and need is "18".
    const NodeVersion floor = wranglerNodeFloor(projectRoot).value_or(NodeVersion{kMinNodeMajor, 0, 0});
    const std::string need = versionText(floor);
    util::Invocation invocation;
    invocation.argv = {"node", "-v"};
    invocation.in = util::Stream::Null;
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    auto result = util::runProcess(invocation);
    // Failing to run node and a non-zero exit are both reported as Node.js missing.
    if (!result || !result->success()) {
        return util::fail("Node.js is required for 'oakhollow dev' (D1 support). Install Node.js " + need + "+ from " +
                          kNodeDownloadURL);
    }
    const std::string version = util::trim(result->out);
    const auto found = parseNodeVersion(version);
    // Tuples compare field by field, so v22.18.5 is below 22.19.0 while v23.0.0 is not. A version
    // that cannot be parsed skips the check and passes.
    auto key = [](const NodeVersion& v) { return std::make_tuple(v.major, v.minor, v.patch); };
    if (found && key(*found) < key(floor)) {
        return util::fail("Node.js " + need + "+ required (found " + version + "). Install from " + kNodeDownloadURL);
    }
    return version;
}

util::Result<util::Invocation> wranglerDevInvocation(const std::string& wranglerTomlPath, int port,
                                                     const std::string& remoteEnv,
                                                     const std::map<std::string, std::string>& hyperdriveEnvVars,
                                                     const WranglerDevOptions& options) {
    auto config = util::absPath(wranglerTomlPath);
    if (!config) return util::fail(config.error());
    auto cwd = util::currentDir();
    // If the working directory cannot be read, root is empty. wranglerInvocation then uses npx,
    // skips the config note and sets an empty working directory.
    std::string root = cwd ? *cwd : "";

    // --config is already in these args, so wranglerInvocation adds no second one.
    util::Invocation invocation =
        wranglerInvocation(root, {"dev", "--config", *config, "--port", std::to_string(port)});
    if (!remoteEnv.empty()) {
        invocation.argv.insert(invocation.argv.end(), {"--remote", "--env", remoteEnv});
    }
    // Zero counts as set and is passed through, so the OS picks the inspector port.
    if (options.inspectorPort >= 0) {
        invocation.argv.emplace_back("--inspector-port");
        invocation.argv.push_back(std::to_string(options.inspectorPort));
    }
    if (!options.persistTo.empty()) {
        invocation.argv.emplace_back("--persist-to");
        invocation.argv.push_back(options.persistTo);
    }
    for (const auto& file : options.envFiles) {
        invocation.argv.emplace_back("--env-file");
        invocation.argv.push_back(file);
    }

    invocation.in = util::Stream::Null;
    if (options.outputFd >= 0) {
        // Both streams go to the caller's descriptor. Without outputFd, they keep whatever the
        // Invocation defaults are.
        invocation.out = invocation.err = util::Stream::Fd;
        invocation.outputFd = options.outputFd;
    }
    // A session of its own, not only a group: with the kernel's
    // per-session CPU sharing (autogroups), servers in the CLI's session
    // would split one share between them and start far slower on a busy
    // machine than the same servers started from a shell.
    invocation.group = util::ProcessGroup::NewSession;
    // A value already in the CLI's environment is inherited and not overridden. Hyperdrive entries
    // are appended whatever the environment holds.
    if (!environmentHas("OAKHOLLOW_API_URL=")) invocation.extraEnv.emplace_back(kDefaultApiUrlEntry);
    for (const auto& [name, value] : hyperdriveEnvVars) invocation.extraEnv.push_back(name + "=" + value);
    return invocation;
}

util::Result<util::ChildProcess> RunWranglerDev(const std::string& wranglerTomlPath, int port,
                                                const std::string& remoteEnv,
                                                const std::map<std::string, std::string>& hyperdriveEnvVars,
                                                const WranglerDevOptions& options) {
    auto invocation = wranglerDevInvocation(wranglerTomlPath, port, remoteEnv, hyperdriveEnvVars, options);
    if (!invocation) return util::fail(invocation.error());
    auto child = util::startProcess(*invocation);
    if (!child) return util::wrapErr("failed to start wrangler", child.error());
    return std::move(*child);
}

util::Result<util::Invocation> wranglerDeployInvocation(const std::string& wranglerTomlPath, const std::string& env) {
    auto config = util::absPath(wranglerTomlPath);
    if (!config) return util::fail(config.error());
    std::vector<std::string> args = {"deploy", "--config", *config};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    auto root = util::currentDir();
    util::Invocation invocation = wranglerInvocation(root ? *root : "", args);
    // wrangler is still located from the CLI's working directory. Deploy, however, runs in the
    // configuration's own directory, which replaces the directory wranglerInvocation set.
    invocation.dir = util::dirName(*config);
    invocation.in = util::Stream::Null;
    return invocation;
}

util::Result<void> RunWranglerDeploy(const std::string& wranglerTomlPath, const std::string& env) {
    auto invocation = wranglerDeployInvocation(wranglerTomlPath, env);
    if (!invocation) return util::fail(invocation.error());
    // runToSuccess waits for the child, and its error is wrapped as "wrangler deploy failed".
    if (auto ran = util::runToSuccess(*invocation); !ran) return util::wrapErr("wrangler deploy failed", ran.error());
    return util::ok();
}

}  // namespace wrangler
