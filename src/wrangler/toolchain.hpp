#pragma once
// The Node.js toolchain as child processes: the Node version check, a local
// `wrangler dev` server that runs beside the CLI in a process group of its
// own, and `wrangler deploy` run to its end. Children inherit the CLI's
// environment with entries appended (the last value of a name wins), write
// to the CLI's own output and read nothing (their input is empty).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "project/config.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace wrangler {

/// Oldest Node.js major version the toolchain runs on when the wrangler in
/// use declares none.
constexpr int kMinNodeMajor = 18;
/// Where the error messages send users for a Node.js download.
constexpr const char* kNodeDownloadURL = "https://nodejs.org/";
/// Environment name prefixes of a local Hyperdrive connection string: the
/// name wrangler 4 reads, then the one wrangler 3 reads.
constexpr const char* kHyperdriveEnvPrefix = "CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_";
constexpr const char* kLegacyHyperdriveEnvPrefix = "WRANGLER_HYPERDRIVE_LOCAL_CONNECTION_STRING_";

/// The Hyperdrive map of a local session: for each Postgres database, its
/// connection string under both prefixes followed by the binding, so that
/// whichever major version of wrangler runs finds it. databases hold
/// resolved strings (db::resolveConnectionStrings): nothing here reads the
/// environment.
std::map<std::string, std::string> hyperdriveEnvVars(const std::vector<project::PostgresDatabase>& databases);

/// The wrangler npx fetches when no node_modules holds one: the release this
/// tool is tested with.
constexpr const char* kPinnedWranglerPackage = "wrangler@4.173.1";

/// The wrangler Node would find for projectRoot: node_modules/.bin/wrangler
/// of projectRoot, else of the nearest parent folder that has one (npm
/// workspaces hoist it); empty text when none has.
std::string wranglerBinary(const std::string& projectRoot);

/// Says once per run, when projectRoot holds a hand-written wrangler.json or
/// wrangler.jsonc (the file plain wrangler commands would read), that this
/// tool uses the generated wrangler.toml and how plain commands can too.
void sayWhichConfigIsUsed(const std::string& projectRoot);

/// The one way this tool runs wrangler: wranglerBinary(projectRoot), else
/// `npx -y <kPinnedWranglerPackage>`, followed by args and, unless args
/// name a configuration, `--config <projectRoot>/wrangler.toml` when that
/// generated file exists (wrangler would otherwise prefer a hand-written
/// wrangler.json(c)); run in projectRoot with npx's update notice off.
/// Streams are the caller's to set. The first call whose projectRoot holds a
/// wrangler.json or wrangler.jsonc says, once, which file is used.
util::Invocation wranglerInvocation(const std::string& projectRoot, const std::vector<std::string>& args);

/// A Node.js version as major.minor.patch.
struct NodeVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

/// The Node.js version a wrangler release needs when nothing better is
/// known: what wrangler 4.17x declares.
constexpr NodeVersion kWranglerNodeFloor{22, 19, 0};

/// Reads "v22.19.0", "22.19" or ">=22.19.0" (the first version in text);
/// nothing when text holds no leading number.
std::optional<NodeVersion> parseNodeVersion(const std::string& text);

/// The oldest Node.js the wrangler that runs for projectRoot accepts: the
/// "engines.node" lower bound of the wrangler package wranglerBinary finds;
/// nothing when that package declares none; kWranglerNodeFloor (what the
/// pinned release needs) when npx will fetch it.
std::optional<NodeVersion> wranglerNodeFloor(const std::string& projectRoot);

/// Runs `node -v` and returns its trimmed output (e.g. "v22.19.0"). Fails
/// when node cannot be run or exits non-zero, or when it is older than what
/// the wrangler that runs for projectRoot needs (wranglerNodeFloor; Node.js
/// kMinNodeMajor when that wrangler declares nothing): the error names that
/// version. An output without a leading number passes.
util::Result<std::string> CheckNode(const std::string& projectRoot);

/// Options of a `wrangler dev` server beyond the ones every server gets.
struct WranglerDevOptions {
    /// When set, passed as `--inspector-port <n>` (0 lets the OS choose), so
    /// servers started together do not race for wrangler's default 9229.
    int inspectorPort = -1;
    /// When set, passed as `--persist-to <dir>` (relative to the project
    /// root, the server's working directory): the server keeps its local
    /// state (D1, KV, cache) there instead of in .wrangler/state next to its
    /// configuration. Servers may share one, but two that create it at the
    /// same moment can fail with SQLITE_BUSY.
    std::string persistTo;
    /// Files of secrets for local development passed as `--env-file <path>`
    /// (absolute): how a worker whose configuration lives outside the
    /// project root still gets the project's .dev.vars.
    std::vector<std::string> envFiles;
    /// When set, the server's standard output and error go into this
    /// descriptor (the caller keeps it) instead of the CLI's own streams.
    int outputFd = -1;
};

/// The child process a `wrangler dev` server for the given configuration
/// would be started as: program and arguments, working directory (the
/// project root, i.e. the CLI's working directory), appended environment,
/// empty input and a session (and so a process group) of its own. Fails
/// only when the configuration
/// path cannot be made absolute.
util::Result<util::Invocation> wranglerDevInvocation(const std::string& wranglerTomlPath, int port,
                                                     const std::string& remoteEnv,
                                                     const std::map<std::string, std::string>& hyperdriveEnvVars,
                                                     const WranglerDevOptions& options = {});

/// Starts `wrangler dev` for wranglerTomlPath on port without waiting
/// (wrangler as wranglerInvocation finds it). The child leads a new session and process group
/// (its node and workerd children stay in it), which the caller owns and
/// must end.
util::Result<util::ChildProcess> RunWranglerDev(const std::string& wranglerTomlPath, int port,
                                                const std::string& remoteEnv,
                                                const std::map<std::string, std::string>& hyperdriveEnvVars,
                                                const WranglerDevOptions& options = {});

/// The child process `wrangler deploy` would be run as.
util::Result<util::Invocation> wranglerDeployInvocation(const std::string& wranglerTomlPath, const std::string& env);

/// Runs `wrangler deploy --config <abs> [--env env]` (wrangler as
/// wranglerInvocation finds it) in the configuration's directory and waits for it. Fails with
/// "wrangler deploy failed: <cause>" when it cannot start or exits non-zero.
util::Result<void> RunWranglerDeploy(const std::string& wranglerTomlPath, const std::string& env);

}  // namespace wrangler
