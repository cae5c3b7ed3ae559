/*
 * Builds the esbuild command lines that bundle the main worker and each service into dist/ as ESM,
 * and renders one as a single line for display. Both kinds share bundleArgs; only the main worker
 * falls back to src/index.ts and adds Node platform flags.
 */
#include "devserver/bundle.hpp"

#include "util/strings.hpp"

namespace devserver {
namespace {

constexpr const char* kDefaultMain = "src/index.ts";

std::vector<std::string> bundleArgs(const std::string& entry, const std::string& outfile) {
    return {"npx", "esbuild", entry, "--bundle", "--outfile=" + outfile, "--format=esm", "--alias:@shared=./shared"};
}

}  // namespace

bool needsNodePlatform(const std::vector<std::string>& compatibilityFlags) {
    for (const std::string& flag : compatibilityFlags) {
        // Either Node compatibility flag is enough; other flags are ignored.
        if (flag == "nodejs_compat" || flag == "nodejs_compat_v2") return true;
    }
    return false;
}

std::vector<std::string> mainBundleArgs(const OakhollowConfig& cfg) {
    auto args = bundleArgs(cfg.Main.empty() ? kDefaultMain : cfg.Main, "dist/worker.js");
    if (needsNodePlatform(cfg.CompatibilityFlags)) {
        // Imports of node:* and cloudflare:* modules stay unbundled for the runtime to supply.
        args.insert(args.end(), {"--platform=node", "--external:node:*", "--external:cloudflare:*"});
    }
    return args;
}

std::vector<std::string> serviceBundleArgs(const Service& svc) {
    return bundleArgs(svc.Main, "dist/" + svc.Name + ".js");
}

std::string bundleCommandLine(const std::vector<std::string>& args) {
    // args[0..1] are "npx esbuild", args[2] the entry: only the entry is
    // quoted, as users read it in wrangler.toml.
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        line += i == 2 ? util::quote(args[i]) : args[i];
    }
    return line;
}

}  // namespace devserver
