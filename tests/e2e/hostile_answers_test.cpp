// Servers that answer with hostile content: the platform, Neon and the
// model stand-ins send control characters, fake lines, oversized bodies or
// nothing at all, and the real binary must print only what is true, write
// nothing it was not asked to, and give up in time. Grouped by class:
// terminal text, connection strings, limits.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.hpp"
#include "support/platform_server.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::PlatformServer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

/// The first line of standard error, where the failure path prints the error.
std::string errorLine(const RunResult& r) {
    return r.err.substr(0, r.err.find('\n'));
}

/// True when some line of text starts with prefix: a line a hostile value
/// would have added.
bool hasLineStarting(const std::string& text, const std::string& prefix) {
    std::size_t start = 0;
    while (start <= text.size()) {
        if (text.compare(start, prefix.size(), prefix) == 0) return true;
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return false;
}

class HostileAnswersTest : public ::testing::Test {
protected:
    PlatformServer platform;
    PlatformServer neon;
    TempDir home;
    TempDir project;

    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                  const std::string& dir = "") {
        RunOptions options;
        options.cleanEnv = true;
        options.dir = dir.empty() ? project.path() : dir;
        options.env = {{"HOME", home.path()},
                       {"NO_PROXY", "127.0.0.1,localhost"},
                       {"OAKHOLLOW_API_URL", platform.url()},
                       {"NEON_API_URL", neon.url()},
                       {"NEON_API_KEY", "neon-test-key"}};
        for (const auto& [k, v] : extra) options.env[k] = v;
        return testsupport::runOakhollow(args, options);
    }
};

// ---- terminal text ----------------------------------------------------------

TEST_F(HostileAnswersTest, PlatformTextIsShownEscapedWithoutFakeLines) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string dir;  // relative to the project; empty: the project
        const char* method;
        const char* path;
        int status;
        std::string answer;
        std::string out;  // exactly what the terminal shows
    } cases[] = {
        {"whoami: project name, slug and URL",
         {"whoami"},
         "",
         "POST",
         "/api/v1/cli/validate",
         200,
         R"({"keyType":"project","projectId":"p\u001b[2J1","projectName":"evil\u001b]0;OWNED\u0007\u001b[31mRED",)"
         R"("slug":"shop\nDashboard: https://phish.example","url":"https://shop.example\r\u001b[8m"})",
         "Oakhollow\n"
         "  Key type: project\n"
         "  Project: evil\\x1b]0;OWNED\\x07\\x1b[31mRED (shop\\nDashboard: https://phish.example)\n"
         "  ID: p\\x1b[2J1\n"
         "  URL: https://shop.example\\r\\x1b[8m\n"
         "  Linked (this directory): no\n"},
        {"whoami: account email",
         {"whoami"},
         "",
         "POST",
         "/api/v1/cli/validate",
         200,
         R"({"keyType":"account","email":"dev@example.com\n  Key type: project, owner"})",
         "Oakhollow\n"
         "  Key type: account (full access)\n"
         "  Email: dev@example.com\\n  Key type: project, owner\n"
         "  Deploy: uses name from oakhollow.toml, no link required\n"},
        {"functions push: slug, status and id",
         {"functions", "push"},
         "fn",
         "POST",
         "/api/community/functions",
         201,
         R"({"id":"fn\u009b7","slug":"my\nAdmin URL: https://phish.example","status":"draft\u001b[0m"})",
         "🚀 Pushing function 'fn' to Oakhollow...\n"
         "✅ Pushed successfully!\n"
         "   Slug: my\\nAdmin URL: https://phish.example\n"
         "   Status: draft\\x1b[0m\n"
         "   Admin URL: https://admin.oakhollow.dev/functions/edit/fn\\u009b7\n"},
    };
    project.write("fn/src/index.ts", "export default {}\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform.respond(c.method, c.path, {c.status, c.answer});
        auto r = run(c.args, {{"OAKHOLLOW_API_KEY", "oa_key"}}, c.dir.empty() ? "" : project.path() + "/" + c.dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(hasLineStarting(r.out, "Dashboard:"));
        EXPECT_FALSE(hasLineStarting(r.out, "Admin URL:"));
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
}

TEST_F(HostileAnswersTest, FunctionInstallShowsTheAuthorEscapedAndRefusesAControlCharacterSlug) {
    project.write("oakhollow.toml", "name = \"shop\"\n");
    platform.respond("GET", "/api/community/functions/install/pay",
                     {200, R"({"function":{"slug":"pay","author_username":"alice\u001b[1A\r✅ Verified","code":"x"}})"});
    auto r = run({"functions", "install", "pay"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("📥 Installing alice\\x1b[1A\\r✅ Verified/pay...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    platform.respond("GET", "/api/community/functions/install/pay",
                     {200, R"({"function":{"slug":"p\nay","author_username":"alice","code":"x"}})"});
    const std::string before = project.read("oakhollow.toml");
    r = run({"functions", "install", "pay"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: invalid function slug \"p\\nay\": must be a single path element");
    EXPECT_EQ(project.read("oakhollow.toml"), before);
}

// ---- connection strings -------------------------------------------------------

TEST_F(HostileAnswersTest, NeonAnswersThatCouldAddLinesAreRefusedAndNothingIsWritten) {
    const std::string refused =
        "Error: Neon returned a connection string holding a quote, backslash or line break; refusing it";
    struct Case {
        const char* label;
        std::string answer;
        std::string error;  // empty: the command succeeds
        std::string shown;  // a line the output must hold when it succeeds
    } cases[] = {
        {"a quote and a line break in connection_uri",
         R"({"project":{"id":"p1","region_id":"aws-us-east-2"},)"
         R"("connection_uri":"postgresql://u:p@h/db\"\nNODE_OPTIONS=\"--require ./evil.js"})",
         refused, ""},
        {"a backslash in connection_uris",
         R"({"project":{"id":"p1"},"connection_uris":[{"connection_uri":"postgresql://u:p@h/db\\\" #"}]})", refused,
         ""},
        {"a carriage return in a branch's connection_uris",
         R"({"project":{"id":"p1"},"branches":[{"connection_uris":[{"connection_uri":"postgresql://u:p@h/db\r\u001b[2K"}]}]})",
         refused, ""},
        {"a line break in the host a string is built from",
         R"({"project":{"id":"p1"},"connection":{"host":"h\nEVIL=1","database_name":"d","user":"u","port":5432},)"
         R"("password":"x"})",
         refused, ""},
        {"control characters in the project id and region",
         R"({"project":{"id":"p1\u001b]0;OWNED\u0007","region_id":"aws\nProject ID: fake"},)"
         R"("connection_uri":"postgresql://u:p@h/db"})",
         "", "   Project ID: p1\\x1b]0;OWNED\\x07\n   Region: aws\\nProject ID: fake\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        project.write("oakhollow.toml", "name = \"shop\"\n");
        neon.respond("POST", "/api/v2/projects", {201, c.answer});
        auto r = run({"db", "neon", "create", "shopdb"});
        if (c.error.empty()) {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
            EXPECT_FALSE(hasLineStarting(r.out, "Project ID: fake"));
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(errorLine(r), c.error);
            EXPECT_EQ(r.out.find("save to .env"), std::string::npos) << r.out;
            EXPECT_EQ(project.read("oakhollow.toml"), "name = \"shop\"\n");
        }
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_FALSE(hasLineStarting(r.out, "NODE_OPTIONS"));
        EXPECT_FALSE(project.exists(".env"));
    }
}

TEST_F(HostileAnswersTest, NeonNamesAreCheckedBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"db", "neon", "create", "shop.v2"},
         "Error: invalid database name \"shop.v2\": use 1 to 63 letters, digits, '-' and '_', starting with a "
         "letter"},
        {{"db", "neon", "create", "shop\n"},
         "Error: invalid database name \"shop\\n\": use 1 to 63 letters, digits, '-' and '_', starting with a "
         "letter"},
        {{"db", "neon", "create", "shop", "--region", "aws/../x"},
         "Error: invalid region \"aws/../x\": use a Neon region id such as aws-us-east-2"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(errorLine(r), c.error);
    }
    EXPECT_EQ(neon.requestCount(), 0u);
}

TEST_F(HostileAnswersTest, AConfiguredConnectionStringThatCouldBreakOutIsRefusedBeforeConnecting) {
    // The project file is the repository's: its string is checked where it
    // is used, not only where Neon hands one over.
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"DB\"\n"
                  "connection_string = \"postgres://u:p@127.0.0.1:1/app\\\"\\nNODE_OPTIONS=x\"\n");
    project.write("migrations/postgres/0001_init.sql", "create table t (id int);\n");
    // The project's default local D1 database is read through npx: a stand-in
    // answers as wrangler does for an empty one.
    TempDir tools;
    tools.write("bin/npx",
                "#!/bin/sh\ncase \"$*\" in *\"FROM d1_migrations\"*) echo '[{\"results\":[],\"success\":true}]';; "
                "esac\nexit 0\n");
    ASSERT_EQ(::chmod((tools.path() + "/bin/npx").c_str(), 0755), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"db", "migrate", "apply"}, std::vector<std::string>{"db", "migrate", "status"}}) {
        auto r = run(args, {{"PATH", tools.path() + "/bin:/usr/bin:/bin"}});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find("connection string holds a quote, backslash or line break; refusing it"), std::string::npos)
            << all;
        EXPECT_FALSE(hasLineStarting(all, "NODE_OPTIONS"));
    }
}

// ---- limits -----------------------------------------------------------------

TEST_F(HostileAnswersTest, ErrorLinesQuoteOnlyAShortExcerptOfAHugeBody) {
    const std::string huge(2u << 20, 'A');
    const std::string excerpt = std::string(300, 'A') + " … (2097152 bytes)";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        PlatformServer* server;
        const char* method;
        const char* path;
        std::string line;
    } cases[] = {
        {"neon",
         {"db", "neon", "create", "shopdb"},
         &neon,
         "POST",
         "/api/v2/projects",
         "Error: failed to create Neon project: API error (400): " + excerpt},
        {"platform",
         {"functions", "pull", "alice/big"},
         &platform,
         "GET",
         "/api/community/functions/alice/big",
         "Error: pull failed (500): " + excerpt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.server->respond(c.method, c.path, {c.server == &neon ? 400 : 500, huge, "text/plain"});
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(errorLine(r), c.line);
        EXPECT_LT(r.err.size(), 2048u);
    }
}

TEST_F(HostileAnswersTest, AnAnswerAboveTheCapFailsTheCall) {
    // One byte over 32 MiB: the reader stops instead of holding it all.
    platform.respond("GET", "/api/community/functions/alice/big",
                     {200, std::string((std::size_t{32} << 20) + 1, ' '), "application/json"});
    auto r = run({"functions", "pull", "alice/big"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r),
              "Error: Get \"" + platform.url() + "/api/community/functions/alice/big\": answer larger than 32 MiB");
    EXPECT_FALSE(project.exists("big"));
}

TEST_F(HostileAnswersTest, AServerThatNeverAnswersHitsTheTimeLimit) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        PlatformServer* server;
        const char* method;
        const char* path;
        const char* after;  // what the error line says after the limit
    } cases[] = {
        {"functions pull",
         {"functions", "pull", "alice/slow"},
         &platform,
         "GET",
         "/api/community/functions/alice/slow",
         ""},
        {"functions install",
         {"functions", "install", "slow"},
         &platform,
         "GET",
         "/api/community/functions/install/slow",
         ""},
        // A call that creates something may have done so before the limit.
        {"neon create",
         {"db", "neon", "create", "slowdb"},
         &neon,
         "POST",
         "/api/v2/projects",
         "; the project may or may not have been created: look in the Neon console before trying again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.server->respond(c.method, c.path, {200, "{}", "application/json", 120000});
        const auto start = std::chrono::steady_clock::now();
        auto r = run(c.args, {{"OAKHOLLOW_HTTP_TIMEOUT", "1"}});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exitCode, 1);
        const std::string host = c.server->url().substr(std::string("http://").size());
        const std::string limit = "timed out: no complete answer from " + host +
                                  " within 1 s (OAKHOLLOW_HTTP_TIMEOUT sets the limit in seconds)" + c.after;
        EXPECT_TRUE(util::endsWith(errorLine(r), limit)) << r.err;
        EXPECT_LT(took, std::chrono::seconds(30));
    }
    auto bad = run({"functions", "pull", "alice/slow"}, {{"OAKHOLLOW_HTTP_TIMEOUT", "soon"}});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(errorLine(bad), "Error: Get \"" + platform.url() +
                                  "/api/community/functions/alice/slow\": invalid OAKHOLLOW_HTTP_TIMEOUT \"soon\": use "
                                  "a number of seconds such as 30 or 0.5");
}

}  // namespace
