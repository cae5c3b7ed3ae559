/*
 * Checks the bundler command lines built from a project configuration: the argument lists for the
 * main worker and for each service, their rendering as one sh-quoted string, and the router entry
 * that replaces the main entry when services declare routes. The Node platform flags and the
 * require() banner are added only when a compatibility flag is exactly nodejs_compat or
 * nodejs_compat_v2. A round trip through a real sh process confirms that shellQuote gives back
 * each word unchanged.
 */
#include "wrangler/bundle.hpp"

#include <gtest/gtest.h>

#include "util/process.hpp"

namespace wrangler {
namespace {

using Args = std::vector<std::string>;

// What gives CommonJS dependencies a require() for Node built-ins.
const char* const kBanner =
    "--banner:js=import{createRequire as __oakhollowCreateRequire}from'node:module';"
    "const require=((load)=>(id)=>{const m=load(id);return m&&m.default!==undefined?m.default:m})"
    "(__oakhollowCreateRequire('/'));";

TEST(BundleTest, MainArgsAddNodePlatformFlagsOnlyForNodeCompat) {
    struct Case {
        const char* label;
        std::vector<std::string> flags;
        bool node;
    };
    // The last case shows that flags match as whole words, not as prefixes:
    // nodejs_compat_populate_process_env begins with nodejs_compat yet adds nothing.
    const Case cases[] = {
        {"no flags", {}, false},
        {"nodejs_compat", {"nodejs_compat"}, true},
        {"nodejs_compat_v2 among others", {"streams_enable_constructors", "nodejs_compat_v2"}, true},
        {"prefix only", {"nodejs_compat_populate_process_env"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        project::OakhollowConfig cfg;
        cfg.Main = "src/index.ts";
        cfg.CompatibilityFlags = c.flags;
        // These are the eight arguments every main bundle gets, in this order. The three node-only
        // arguments are appended after them.
        Args want{"npx",
                  "esbuild",
                  "src/index.ts",
                  "--bundle",
                  "--outfile=dist/worker.js",
                  "--format=esm",
                  "--alias:@shared=./shared",
                  "--external:cloudflare:*"};
        if (c.node) {
            want.insert(want.end(), {"--platform=node", "--external:node:*", kBanner});
        }
        EXPECT_EQ(mainBundleArgs(cfg), want);
    }
}

TEST(BundleTest, CommandLineQuotesForShTheEntryAndAnythingNotAPlainWord) {
    project::Service svc;
    svc.Name = "auth";
    svc.Main = "services/auth/index.ts";
    EXPECT_EQ(bundleCommandLine(serviceBundleArgs(svc)),
              "npx esbuild 'services/auth/index.ts' --bundle --outfile=dist/auth.js --format=esm "
              "--alias:@shared=./shared '--external:cloudflare:*'");

    project::OakhollowConfig cfg;
    cfg.Main = "src/index.ts";
    cfg.CompatibilityFlags = {"nodejs_compat"};
    std::string banner = kBanner;
    std::string quotedBanner;
    // Builds the expected quoting by hand. Each single quote inside a quoted word becomes '\'' ,
    // which closes the quote, adds an escaped quote and opens the quote again.
    for (char c : banner) quotedBanner += c == '\'' ? std::string("'\\''") : std::string(1, c);
    EXPECT_EQ(bundleCommandLine(mainBundleArgs(cfg)),
              "npx esbuild 'src/index.ts' --bundle --outfile=dist/worker.js --format=esm --alias:@shared=./shared "
              "'--external:cloudflare:*' --platform=node '--external:node:*' '" +
                  quotedBanner + "'");
}

// Whatever a path holds, sh hands the bundler that one word back.
TEST(BundleTest, ShellQuoteGivesShTheWordBack) {
    // Covers command substitution, backticks, a variable, embedded double and single quotes, the
    // empty word and shell metacharacters. Each one must come back byte for byte.
    const std::string words[] = {
        "src/index.ts", "api/$(touch x).ts", "routes/`id`.ts", "a b/$HOME/\"q\".ts", "it's/here.ts", "", "\\n;|&<>*?"};
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        util::Invocation sh;
        // printf %s prints its argument without adding a newline, so the captured output can be
        // compared with the word exactly.
        sh.argv = {"sh", "-c", "printf %s " + shellQuote(word)};
        sh.out = util::Stream::Capture;
        auto ran = util::runProcess(sh);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->out, word);
    }
}

}  // namespace
TEST(BundleTest, ServicesGetTheProjectsNodeOptionsAndTheirOwnOutput) {
    project::Service svc;
    svc.Name = "billing";
    svc.Main = "services/billing/index.ts";
    project::OakhollowConfig cfg;
    cfg.CompatibilityFlags = {"nodejs_compat"};
    EXPECT_EQ(serviceBundlePath(svc), "dist/billing.js");
    EXPECT_EQ(
        serviceBundleArgs(cfg, svc),
        (Args{"npx", "esbuild", "services/billing/index.ts", "--bundle", "--outfile=dist/billing.js", "--format=esm",
              "--alias:@shared=./shared", "--external:cloudflare:*", "--platform=node", "--external:node:*", kBanner}));
    cfg.CompatibilityFlags.clear();
    // Without node flags only the eight base arguments remain: npx, esbuild, the entry, --bundle,
    // --outfile, --format, --alias and --external.
    EXPECT_EQ(serviceBundleArgs(cfg, svc).size(), 8u);
}

TEST(BundleTest, ServiceRoutesMakeTheMainBundleStartAtTheRouter) {
    project::OakhollowConfig cfg;
    cfg.Main = "api/index.ts";
    cfg.Services = {{"auth-hook", "functions/auth-hook.ts", "/auth/*"},
                    {"health", "functions/health.ts", "/health"},
                    {"plain", "functions/plain.ts", ""}};
    EXPECT_TRUE(routesThroughMain(cfg));
    EXPECT_EQ(mainBundleArgs(cfg)[2], kRouterEntry);
    const std::string router = renderRouterEntry(cfg);
    EXPECT_NE(router.find("import * as project from \"../api/index.ts\";\n"
                          "export * from \"../api/index.ts\";\n\n"
                          "const routes = [\n"
                          "  { path: \"/auth/\", prefix: true, binding: \"AUTH_HOOK\", service: \"auth-hook\" },\n"
                          "  { path: \"/health\", prefix: false, binding: \"HEALTH\", service: \"health\" },\n"
                          "];\n"),
              std::string::npos)
        << router;

    // A project that builds itself keeps its own entry; so does one without routes.
    cfg.Build = {{"command", "\"make\""}};
    // A build command takes precedence over service routes, so the project's own entry is kept.
    EXPECT_FALSE(routesThroughMain(cfg));
    EXPECT_EQ(mainBundleArgs(cfg)[2], "api/index.ts");
    cfg.Build.clear();
    cfg.Services.pop_back();
    // pop_back drops plain and the erase drops the other two services, leaving none at all.
    cfg.Services.erase(cfg.Services.begin(), cfg.Services.begin() + 2);
    EXPECT_FALSE(routesThroughMain(cfg));
}

}  // namespace wrangler
