#pragma once
// How a worker is bundled. `dev` (through the generated wrangler.toml), `test`
// and `deploy` all bundle with the same esbuild arguments, so a project that
// needs Node built-ins builds the same way everywhere.

#include <string>
#include <vector>

#include "project/config.hpp"

namespace wrangler {

/// True when the compatibility flags ask for Node.js APIs ("nodejs_compat" or
/// "nodejs_compat_v2"), so the bundle must treat Node built-ins as external.
bool needsNodePlatform(const std::vector<std::string>& compatibilityFlags);

/// The argument vector that bundles the main worker's entry point into
/// dist/worker.js: {"npx", "esbuild", <main>, "--bundle", ...}, with the Node
/// platform flags (and a banner that gives CommonJS dependencies a working
/// `require` for Node built-ins) added exactly when needsNodePlatform says so.
/// An empty `Main` means "src/index.ts".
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

/// The same arguments as one command line for wrangler.toml's [build]
/// command: "npx esbuild %q <flags>", the entry quoted Go-style, and any
/// other argument the shell would split (the banner) quoted the same way.
std::string bundleCommandLine(const std::vector<std::string>& args);

}  // namespace wrangler
