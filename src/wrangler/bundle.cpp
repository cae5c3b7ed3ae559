#include "wrangler/bundle.hpp"

#include "util/strings.hpp"

namespace wrangler {
namespace {

constexpr const char* kDefaultMain = "src/index.ts";

// An ES module bundle has no `require`, so esbuild turns the require() calls
// of CommonJS dependencies (Express and its middleware) into a stub that
// throws "Dynamic require of ... is not supported" in the Workers runtime.
// This banner gives the bundle a module-level `require` backed by the
// runtime's own Node modules; the runtime hands back module namespaces, so
// the default export (what Node's require returns) is unwrapped.
constexpr const char* kNodeRequireBanner =
    "--banner:js=import{createRequire as __oakhollowCreateRequire}from'node:module';"
    "const require=((load)=>(id)=>{const m=load(id);return m&&m.default!==undefined?m.default:m})"
    "(__oakhollowCreateRequire('/'));";

// True when a shell would read arg as more than one plain word.
bool needsShellQuotes(const std::string& arg) {
    return arg.find_first_of(" \t'\"`$&|;<>(){}!") != std::string::npos;
}

std::vector<std::string> bundleArgs(const std::string& entry, const std::string& outfile) {
    // An entry point is a path, never an option of esbuild: "--outfile=x"
    // written as the entry must not redirect the bundle.
    const std::string path = entry.rfind('-', 0) == 0 ? "./" + entry : entry;
    return {"npx", "esbuild", path, "--bundle", "--outfile=" + outfile, "--format=esm", "--alias:@shared=./shared"};
}

// The Node platform options, for every worker of a project whose flags ask
// for Node.js APIs.
void addNodeOptions(const project::OakhollowConfig& cfg, std::vector<std::string>& args) {
    if (needsNodePlatform(cfg.CompatibilityFlags)) {
        args.insert(args.end(),
                    {"--platform=node", "--external:node:*", "--external:cloudflare:*", kNodeRequireBanner});
    }
}

}  // namespace

bool needsNodePlatform(const std::vector<std::string>& compatibilityFlags) {
    for (const std::string& flag : compatibilityFlags) {
        if (flag == "nodejs_compat" || flag == "nodejs_compat_v2") return true;
    }
    return false;
}

std::vector<std::string> mainBundleArgs(const project::OakhollowConfig& cfg) {
    auto args = bundleArgs(cfg.Main.empty() ? kDefaultMain : cfg.Main, "dist/worker.js");
    addNodeOptions(cfg, args);
    return args;
}

std::string serviceBundlePath(const project::Service& svc) {
    return "dist/" + svc.Name + ".js";
}

std::vector<std::string> serviceBundleArgs(const project::Service& svc) {
    return bundleArgs(svc.Main, serviceBundlePath(svc));
}

std::vector<std::string> serviceBundleArgs(const project::OakhollowConfig& cfg, const project::Service& svc) {
    auto args = serviceBundleArgs(svc);
    addNodeOptions(cfg, args);
    return args;
}

std::string bundleCommandLine(const std::vector<std::string>& args) {
    // args[0..1] are "npx esbuild", args[2] the entry: the entry is always
    // quoted, as users read it in wrangler.toml; other arguments only when
    // the shell would split them (the Node require banner).
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        line += i == 2 || needsShellQuotes(args[i]) ? util::quote(args[i]) : args[i];
    }
    return line;
}

}  // namespace wrangler
