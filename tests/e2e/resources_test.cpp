// `oakhollow resources create` run as a user would, with a recording
// stand-in for npx that plays `wrangler d1 create`.
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/recording_npx.hpp"

namespace {

using testsupport::RecordingNpx;
using testsupport::RunResult;
using testsupport::TempDir;

// A value in the same lower-case hyphenated form as a created ID; the entry that carries it must
// keep it and must never reach `d1 create`.
constexpr const char* kRealID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Each test gets a new recording npx, a temporary project directory that the CLI runs in, and a
// separate temporary home directory.
class ResourcesTest : public ::testing::Test {
protected:
    // Records each npx invocation with its arguments, directory, environment and printed ID. Calls
    // build up across runs within one test, so later checks count the calls from all earlier runs.
    RecordingNpx npx;
    TempDir project;
    TempDir home;

    // Starts from the options the recording npx supplies, then lays the given variables over them;
    // a key present in both takes the value from env.
    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        auto options = npx.options(project.path(), home.path());
        for (const auto& [k, v] : env) options.env[k] = v;
        return testsupport::runOakhollow(args, options);
    }
};

// Two entries share the same value, so a rewrite that only searched the text for that value could
// put both IDs into the first entry; this checks that each entry gets its own ID, in file order.
TEST_F(ResourcesTest, TwoEntriesWithTheSamePlaceholderAreRewrittenInFileOrder) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n"
                  "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-db\"\ndatabase_id = \"YOUR_D1_ID\"\n\n"
                  "[[d1_databases]]\nbinding = \"LOGS\"\ndatabase_name = \"logs-db\"\ndatabase_id = \"YOUR_D1_ID\"\n\n"
                  "[[d1_databases]]\nbinding = \"REAL\"\ndatabase_name = \"real-db\"\ndatabase_id = \"" +
                      std::string(kRealID) + "\"\n");
    // The caller sets NPX_UPDATE_NOTIFIER to true, so the check on calls[0].env shows that the CLI
    // passes false to npx regardless of what it inherits.
    auto r = run({"resources", "create"}, {{"NPX_UPDATE_NOTIFIER", "true"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    auto calls = npx.calls();
    // There are only two calls, because the third entry already holds an ID in real form.
    ASSERT_EQ(calls.size(), 2u);
    const std::string first = calls[0].printedID;
    const std::string second = calls[1].printedID;
    // 36 is the length of the 8-4-4-4-12 hex layout with four hyphens, the same shape as kRealID.
    ASSERT_EQ(first.size(), 36u);
    // Distinct IDs show that each call printed its own value and that the two rewrites cannot be
    // swapped without the file check noticing.
    ASSERT_NE(first, second);
    EXPECT_EQ(calls[0].args(), "-y wrangler@4.173.1 d1 create shop-db");
    EXPECT_EQ(calls[1].args(), "-y wrangler@4.173.1 d1 create logs-db");
    EXPECT_EQ(calls[0].dir, project.path());
    EXPECT_EQ(calls[0].env.at("NPX_UPDATE_NOTIFIER"), "false");

    // wrangler's standard output is read, not shown; its standard error is.
    EXPECT_EQ(r.out,
              "🔍 Provisioning resources for the top-level worker...\n"
              "   D1 (DB): creating \"shop-db\" in your account...\n"
              "   ✓ Created D1 \"shop-db\" → " +
                  first +
                  "\n"
                  "   D1 (LOGS): creating \"logs-db\" in your account...\n"
                  "   ✓ Created D1 \"logs-db\" → " +
                  second +
                  "\n"
                  "   ✓ Updated oakhollow.toml\n"
                  "\n✅ Resources ready. Run 'oakhollow deploy --cloudflare' to deploy.\n");
    // These lines are the recording npx's standard error, passed through by the CLI in call order.
    EXPECT_EQ(r.err, "recording npx: creating shop-db\nrecording npx: creating logs-db\n");
    // Only the two database_id values change; the name, blank lines and the third entry stay
    // exactly as written.
    EXPECT_EQ(project.read("oakhollow.toml"),
              "name = \"shop\"\n\n"
              "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-db\"\ndatabase_id = \"" +
                  first +
                  "\"\n\n"
                  "[[d1_databases]]\nbinding = \"LOGS\"\ndatabase_name = \"logs-db\"\ndatabase_id = \"" +
                  second +
                  "\"\n\n"
                  "[[d1_databases]]\nbinding = \"REAL\"\ndatabase_name = \"real-db\"\ndatabase_id = \"" +
                  kRealID + "\"\n");

    // Everything is real now: a second run creates nothing and prints no D1 line.
    auto again = run({"resources", "create"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out,
              "🔍 Provisioning resources for the top-level worker...\n"
              "\n✅ Resources ready. Run 'oakhollow deploy --cloudflare' to deploy.\n");
    // The count is still 2 because calls accumulate across runs; the second run made no call at
    // all.
    EXPECT_EQ(npx.calls().size(), 2u);
}

// The first ID must reach the file even though the run as a whole fails on the second entry.
TEST_F(ResourcesTest, SecondCreationFailingLeavesTheFirstIDInTheFile) {
    // "local" is treated like a YOUR_ value: the first entry is sent to `d1 create`.
    project.write("oakhollow.toml",
                  "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"one\"\ndatabase_id = \"local\"\n\n"
                  "[[d1_databases]]\nbinding = \"B\"\ndatabase_name = \"two\"\ndatabase_id = \"YOUR_TWO\"\n");
    // kFailD1Env names the database the recording npx refuses to create; its exit status 1
    // surfaces in the CLI's error text.
    auto r = run({"resources", "create"}, {{RecordingNpx::kFailD1Env, "two"}});
    EXPECT_EQ(r.exitCode, 1);
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Everything before "Error:" must be npx's standard error alone; the error itself is only
    // searched for, so any lines after it are allowed.
    EXPECT_EQ(r.err.substr(0, r.err.find("Error:")),
              "recording npx: creating one\nrecording npx: refusing to create two\n");
    EXPECT_NE(r.err.find("Error: D1 create failed for two: wrangler d1 create: exit status 1\n"), std::string::npos)
        << r.err;
    // Output stops right after the line announcing "two": no "Updated" or success lines follow a
    // failure.
    EXPECT_EQ(r.out,
              "🔍 Provisioning resources for the top-level worker...\n"
              "   D1 (DB): creating \"one\" in your account...\n"
              "   ✓ Created D1 \"one\" → " +
                  calls[0].printedID +
                  "\n"
                  "   D1 (B): creating \"two\" in your account...\n");
    // The first entry holds its new ID, and the failed entry keeps "YOUR_TWO" unchanged.
    EXPECT_EQ(project.read("oakhollow.toml"),
              "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"one\"\ndatabase_id = \"" + calls[0].printedID +
                  "\"\n\n"
                  "[[d1_databases]]\nbinding = \"B\"\ndatabase_name = \"two\"\ndatabase_id = \"YOUR_TWO\"\n");
}

TEST_F(ResourcesTest, EnvironmentListsUpperCaseIDsAndOtherSpacing) {
    const std::string upper = "0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string config =
        "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"top\"\ndatabase_id=\"YOUR_TOP\"\n\n"
        "[[env.production.d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"prod\"\ndatabase_id = \"" +
        upper + "\"\n";
    project.write("oakhollow.toml", config);
    // With --env production, only that environment's own list is provisioned, and the top-level
    // "YOUR_TOP" entry is left for later.
    auto prod = run({"resources", "create", "--env", "production"});
    ASSERT_EQ(prod.exitCode, 0) << prod.err;
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args(), "-y wrangler@4.173.1 d1 create prod");
    std::string expected = config;
    // The upper-case value does not count as a real ID: it is created and replaced in place, and
    // the rest of the file stays unchanged.
    expected.replace(expected.find(upper), upper.size(), calls[0].printedID);
    EXPECT_EQ(project.read("oakhollow.toml"), expected);

    // Staging has no list of its own: the top-level entry is provisioned and
    // its own line rewritten, whatever its spacing.
    auto staging = run({"resources", "create"});
    ASSERT_EQ(staging.exitCode, 0) << staging.err;
    calls = npx.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args(), "-y wrangler@4.173.1 d1 create top");
    EXPECT_NE(staging.out.find("   ✓ Created D1 \"top\" → " + calls[1].printedID + "\n   ✓ Updated oakhollow.toml\n"),
              std::string::npos)
        << staging.out;
    // 8 is the length of "YOUR_TOP"; only the value is replaced, so the unspaced `database_id="`
    // stays as written.
    expected.replace(expected.find("YOUR_TOP"), 8, calls[1].printedID);
    EXPECT_EQ(project.read("oakhollow.toml"), expected);
}

// The same placeholder in the top-level and the staging block: each run
// writes into the block of the environment it created for.
TEST_F(ResourcesTest, EachEnvironmentGetsItsOwnDatabaseInItsOwnBlock) {
    // The environment entries have no database_name, so each created name is the top-level name
    // with "-" and the environment name appended, for example "api-db-staging".
    project.write("oakhollow.toml",
                  "name = \"api\"\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"api-db\"\n"
                  "database_id = \"YOUR_D1_ID\"\n\n[env.staging]\n[[env.staging.d1_databases]]\nbinding = \"DB\"\n"
                  "database_id = \"YOUR_D1_ID\"\n\n[env.production]\n[[env.production.d1_databases]]\n"
                  "binding = \"DB\"\ndatabase_id = \"YOUR_D1_ID\"\n");
    auto staging = run({"resources", "create", "--env", "staging"});
    ASSERT_EQ(staging.exitCode, 0) << staging.err;
    auto production = run({"resources", "create", "--env", "production"});
    ASSERT_EQ(production.exitCode, 0) << production.err;
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args(), "-y wrangler@4.173.1 d1 create api-db-staging");
    EXPECT_EQ(calls[1].args(), "-y wrangler@4.173.1 d1 create api-db-production");
    // The top-level entry keeps YOUR_D1_ID because neither run targeted it, while each environment
    // block gets the ID from its own run.
    EXPECT_EQ(project.read("oakhollow.toml"),
              "name = \"api\"\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"api-db\"\n"
              "database_id = \"YOUR_D1_ID\"\n\n[env.staging]\n[[env.staging.d1_databases]]\nbinding = \"DB\"\n"
              "database_id = \"" +
                  calls[0].printedID +
                  "\"\n\n[env.production]\n[[env.production.d1_databases]]\n"
                  "binding = \"DB\"\ndatabase_id = \"" +
                  calls[1].printedID + "\"\n");
}

// Each refusal must happen before any npx call and with nothing on standard output.
TEST_F(ResourcesTest, Refusals) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool withConfig;
        std::string err;
    } cases[] = {
        {"unknown environment",
         {"resources", "create", "--env", "dev"},
         true,
         "Error: environment \"dev\" is not declared in oakhollow.toml (it declares none; add [env.dev] or leave out "
         "--env)\n"},
        {"environment checked as written",
         {"resources", "create", "-e", "Staging"},
         true,
         "Error: environment \"Staging\" is not declared in oakhollow.toml (it declares none; add [env.Staging] or "
         "leave out --env)\n"},
        {"no oakhollow.toml",
         {"resources", "create"},
         false,
         "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per case lets the "no oakhollow.toml" case run without a config, while
        // home stays the fixture's.
        TempDir dir;
        if (c.withConfig) dir.write("oakhollow.toml", "[[d1_databases]]\nbinding = \"DB\"\n");
        auto options = npx.options(dir.path(), home.path());
        auto r = testsupport::runOakhollow(c.args, options);
        EXPECT_EQ(r.exitCode, 1);
        // Only the first line of standard error, including its newline, is compared with the
        // expected message.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
        EXPECT_EQ(r.out, "");
    }
    // Checked once after the loop: across all three cases the shared npx recorded no call.
    EXPECT_TRUE(npx.calls().empty());
}

TEST_F(ResourcesTest, Help) {
    // The bare group command prints its help and exits 0.
    auto group = run({"resources"});
    EXPECT_EQ(group.exitCode, 0);
    // An rfind starting at 0 returns 0 only when the output begins with this text, so this is a
    // prefix check.
    EXPECT_EQ(group.out.rfind("Create D1, KV, R2, Queues (etc.) in your Cloudflare account based on oakhollow.toml.\n"
                              "Use with --cloudflare before deploy, or run standalone to set up resources.\n\n"
                              "Requires: npx wrangler login (or CLOUDFLARE_API_TOKEN)\n\n"
                              "Examples:\n  oakhollow resources create --env staging\n"
                              "  oakhollow resources create --env production\n",
                              0),
              0u)
        << group.out;
    auto create = run({"resources", "create", "--help"});
    EXPECT_EQ(create.out.rfind("Auto-provisions resources from oakhollow.toml when IDs are placeholders.\n"
                               "Updates oakhollow.toml with real IDs. Run before deploy --cloudflare or let deploy "
                               "auto-run this.\n",
                               0),
              0u)
        << create.out;
    // The --env flag line may appear anywhere in the create help.
    EXPECT_NE(create.out.find("  -e, --env string   Target environment (one oakhollow.toml declares)\n"),
              std::string::npos)
        << create.out;
}

}  // namespace
