#pragma once
// How a worker is bundled. `dev` (through the generated wrangler.toml), `test`
// and `deploy` all bundle with the same esbuild arguments, so a project that
// needs Node built-ins builds the same way everywhere.

#include <string>
#include <vector>

#include "project/config.hpp"
#include "util/result.hpp"

namespace wrangler {

/// True when the compatibility flags ask for Node.js APIs ("nodejs_compat" or
/// "nodejs_compat_v2"), so the bundle must treat Node built-ins as external.
bool needsNodePlatform(const std::vector<std::string>& compatibilityFlags);

/// The main worker's own entry: `main`, else "src/index.ts".
std::string mainEntry(const project::OakhollowConfig& cfg);

/// Where the main worker's routing entry lives when a service of the
/// project declares a `route`: it hands requests whose path matches a route
/// to that service's binding and everything else to the project's entry.
inline constexpr const char* kRouterEntry = ".oakhollow/router.mjs";

/// True when the main bundle is built from kRouterEntry: some service has a
/// route and the project has no build of its own.
bool routesThroughMain(const project::OakhollowConfig& cfg);

/// The text of kRouterEntry for cfg. A route ending in "*" matches every
/// path that begins with what comes before it ("/auth/*": "/auth/",
/// "/auth/login"); any other route matches its path exactly. The first
/// matching service in file order wins.
std::string renderRouterEntry(const project::OakhollowConfig& cfg);

/// Writes kRouterEntry when routesThroughMain(cfg) says the bundle needs it
/// (its folder is made when missing); nothing otherwise. Every command that
/// bundles the main worker calls it first.
util::Result<void> writeRouterEntry(const project::OakhollowConfig& cfg);

/// The argument vector that bundles the main worker's entry point into
/// dist/worker.js: {"npx", "esbuild", <main>, "--bundle", ...}, the runtime's
/// own modules ("cloudflare:*") always left to the runtime, with the Node
/// platform flags (and a banner that gives CommonJS dependencies a working
/// `require` for Node built-ins) added exactly when needsNodePlatform says so.
/// An empty `Main` means "src/index.ts". When routesThroughMain(cfg), the
/// entry is kRouterEntry, which imports the project's entry.
std::vector<std::string> mainBundleArgs(const project::OakhollowConfig& cfg);

/// The argument vector that bundles service svc's entry point into
/// dist/<name>.js, with the same Node platform options as the main worker
/// (the project's compatibility flags apply to every worker).
std::vector<std::string> serviceBundleArgs(const project::OakhollowConfig& cfg, const project::Service& svc);

/// The same without any Node platform options: the bare esbuild arguments
/// of svc's entry, for callers that add the options themselves.
std::vector<std::string> serviceBundleArgs(const project::Service& svc);

/// Where serviceBundleArgs writes the bundle of svc: "dist/<name>.js".
std::string serviceBundlePath(const project::Service& svc);

/// arg as one word for sh: inside single quotes, each ' written as '\''.
/// Nothing in it ($, `, ", \) is then read by the shell.
std::string shellQuote(const std::string& arg);

/// The same arguments as one command line for wrangler.toml's [build]
/// command (which wrangler runs with sh): "npx esbuild '<entry>' <flags>",
/// the entry always quoted with shellQuote, any other argument that is not
/// one plain word for sh (the banner, a glob) quoted the same way.
std::string bundleCommandLine(const std::vector<std::string>& args);

}  // namespace wrangler
