#include "devserver/bundle.hpp"

#include <gtest/gtest.h>

namespace devserver {
namespace {

using Args = std::vector<std::string>;

TEST(BundleTest, MainArgsAddNodePlatformFlagsOnlyForNodeCompat) {
    struct Case {
        const char* label;
        std::vector<std::string> flags;
        bool node;
    };
    const Case cases[] = {
        {"no flags", {}, false},
        {"nodejs_compat", {"nodejs_compat"}, true},
        {"nodejs_compat_v2 among others", {"streams_enable_constructors", "nodejs_compat_v2"}, true},
        {"prefix only", {"nodejs_compat_populate_process_env"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OakhollowConfig cfg;
        cfg.Main = "src/index.ts";
        cfg.CompatibilityFlags = c.flags;
        Args want{"npx",
                  "esbuild",
                  "src/index.ts",
                  "--bundle",
                  "--outfile=dist/worker.js",
                  "--format=esm",
                  "--alias:@shared=./shared"};
        if (c.node) want.insert(want.end(), {"--platform=node", "--external:node:*", "--external:cloudflare:*"});
        EXPECT_EQ(mainBundleArgs(cfg), want);
    }
}

TEST(BundleTest, CommandLineQuotesOnlyTheEntry) {
    Service svc;
    svc.Name = "auth";
    svc.Main = "services/auth/index.ts";
    EXPECT_EQ(bundleCommandLine(serviceBundleArgs(svc)),
              "npx esbuild \"services/auth/index.ts\" --bundle --outfile=dist/auth.js --format=esm "
              "--alias:@shared=./shared");
}

}  // namespace
}  // namespace devserver
