/*
 * Tests the provisioning of D1 databases: recognising IDs that still need a real database, taking
 * the first lower-case UUID from wrangler's output, rewriting one database_id inside
 * oakhollow.toml, and the whole flow. The flow tests run ProvisionCloudflareResources in-process
 * with a recording npx first on PATH. They then compare the recorded calls, the printed lines, the
 * IDs left in memory and the file on disk. Each placeholder ID leads to one create call; a failed
 * file rewrite only warns, while a failed tool run stops with an error.
 */
#include "wrangler/provision.hpp"

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/recording_npx.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kUUID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// An ID is a placeholder when it is blank, starts with YOUR_ in any case after leading spaces,
// equals local, local-mock or oakhollow-local in any case, or holds no lower-case dashed UUID. The
// YOUR_ row shows that the prefix wins even over a valid UUID. The last three rows show that a
// real UUID may sit inside other text.
TEST(IsPlaceholderID, Cases) {
    struct Case {
        const char* id;
        bool placeholder;
    } cases[] = {
        {"", true},
        {"   ", true},
        {"YOUR_STAGING_D1_ID", true},
        {"your_d1_id", true},
        {"  YOUR_ID_0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true},
        {"local", true},
        {"local-mock", true},
        {"oakhollow-local", true},
        {"Local", true},
        {"LOCAL-MOCK", true},
        {"Oakhollow-Local", true},
        {"Your_id", true},
        {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5", true},   // 35 characters
        {"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", true},  // upper-case hexadecimal
        {"0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b", true},      // no dashes
        {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", false},
        {"db-0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b-prod", false},
        {" 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b ", false},
        {"local 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("id \"") + c.id + "\"");
        EXPECT_EQ(wrangler::isPlaceholderID(c.id), c.placeholder);
    }
}

TEST(FirstUUID, TakesTheFirstLowerCaseMatch) {
    // The first UUID in the text wins, whatever line it is on, so the later database_id value is
    // ignored.
    EXPECT_EQ(wrangler::firstUUID("account 11111111-2222-3333-4444-555555555555\ndatabase_id = \"" +
                                  std::string(kUUID) + "\""),
              "11111111-2222-3333-4444-555555555555");
    // The upper-case UUID earlier in the text is skipped.
    EXPECT_EQ(wrangler::firstUUID("AAAAAAAA-2222-3333-4444-555555555555 then " + std::string(kUUID)), kUUID);
    // No match gives an empty string rather than an error.
    EXPECT_EQ(wrangler::firstUUID("no id here"), "");
}

// Only the block whose header matches arrayPath and whose binding matches is changed, even when
// another block holds the same placeholder. Single quotes, indentation and a trailing comment are
// all handled. The new value is written in double quotes, and a block without database_id gets one
// right after its header.
TEST(UpdateConfigDatabaseID, WritesIntoTheBlockOfItsOwnEnvironment) {
    struct Case {
        const char* what;
        std::string before;
        std::string arrayPath;
        std::string after;
    } cases[] = {
        {"the same placeholder in two blocks: staging's own",
         "[[d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n\n[[env.staging.d1_databases]]\n"
         "binding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n",
         "env.staging.d1_databases",
         "[[d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n\n[[env.staging.d1_databases]]\n"
         "binding = \"DB\"\ndatabase_id = \"NEW\"\n"},
        {"the same placeholder in two blocks: the top level's",
         "[[d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n\n[[env.staging.d1_databases]]\n"
         "binding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n",
         "d1_databases",
         "[[d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"NEW\"\n\n[[env.staging.d1_databases]]\n"
         "binding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n"},
        {"other spacing and a comment", "[[d1_databases]]\nbinding='DB'\n  database_id='local' # x\n", "d1_databases",
         "[[d1_databases]]\nbinding='DB'\n  database_id=\"NEW\" # x\n"},
        {"no id yet: added under the header", "[[d1_databases]]\nbinding = \"DB\"\n", "d1_databases",
         "[[d1_databases]]\ndatabase_id = \"NEW\"\nbinding = \"DB\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir project;
        project.write("oakhollow.toml", c.before);
        auto done = wrangler::updateConfigDatabaseID(project.path(), c.arrayPath, "DB", "NEW");
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(project.read("oakhollow.toml"), c.after);
    }
    TempDir empty;
    // A missing file is an error, and no file is created.
    auto missing = wrangler::updateConfigDatabaseID(empty.path(), "d1_databases", "DB", "b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + empty.path() + "/oakhollow.toml: no such file or directory");
    EXPECT_FALSE(empty.exists("oakhollow.toml"));
}

// Provisioning in-process, with the recording npx first on PATH.
class ProvisionTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so npx exists before path reads its bin directory.
    // Each ScopedEnv puts its variable back when the fixture is destroyed.
    testsupport::RecordingNpx npx;
    TempDir project;
    ScopedEnv path{"PATH", (npx.binDir() + ":/usr/bin:/bin").c_str()};
    ScopedEnv log{"RECORDING_NPX_LOG", npx.logDir().c_str()};

    // Captures everything printed while provisioning and hands the result back through the
    // pointer, so a test can check both.
    std::string provision(project::OakhollowConfig& cfg, const std::string& env, util::Result<void>* result) {
        testing::internal::CaptureStdout();
        *result = wrangler::ProvisionCloudflareResources(cfg, env, project.path());
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ProvisionTest, UnreadableConfigWarnsKeepsTheIDInMemoryAndGoesOn) {
    // No oakhollow.toml in the project root: both rewrites fail.
    project::OakhollowConfig cfg;
    // The empty ID of LOGS also counts as a placeholder, so both databases get a create call.
    cfg.D1Databases = {{"DB", "main-db", "YOUR_ID"}, {"LOGS", "logs-db", ""}};
    util::Result<void> result;
    std::string out = provision(cfg, "staging", &result);
    ASSERT_TRUE(result) << result.error().message();
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string warning = "   ⚠ Could not update oakhollow.toml: open " + project.path() +
                                "/oakhollow.toml: no such file or directory (ID saved for this run)\n";
    // After each successful create, the failed rewrite prints its own warning and the run carries
    // on.
    EXPECT_EQ(out, "   D1 (DB): creating \"main-db\" in your account...\n   ✓ Created D1 \"main-db\" → " +
                       calls[0].printedID + "\n" + warning +
                       "   D1 (LOGS): creating \"logs-db\" in your account...\n   ✓ Created D1 \"logs-db\" → " +
                       calls[1].printedID + "\n" + warning);
    // The new IDs stay in the configuration in memory even though the file could not be written.
    EXPECT_EQ(cfg.D1Databases[0].DatabaseID, calls[0].printedID);
    EXPECT_EQ(cfg.D1Databases[1].DatabaseID, calls[1].printedID);
    EXPECT_FALSE(project.exists("oakhollow.toml"));
}

TEST_F(ProvisionTest, TheEnvironmentListWinsWhenItHasEntries) {
    const std::string before =
        "[[d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_TOP\"\n"
        "[[env.production.d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_PROD\"\n";
    project.write("oakhollow.toml", before);
    project::OakhollowConfig cfg;
    cfg.D1Databases = {{"DB", "top-db", "YOUR_TOP"}};
    // staging is created with no D1 list of its own, while production declares one.
    project::ensureEnvironment(cfg, "staging");
    project::Environment& production = project::ensureEnvironment(cfg, "production");
    production.D1Databases = {{"DB", "prod-db", "YOUR_PROD"}};
    production.DeclaresD1 = true;
    util::Result<void> result;
    provision(cfg, "production", &result);
    ASSERT_TRUE(result);
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Only production's database is created. The top-level entry keeps its placeholder both in
    // memory and in the file; only the environment block's database_id is rewritten.
    EXPECT_EQ(calls[0].args(), "-y wrangler@4.173.1 d1 create prod-db");
    EXPECT_EQ(cfg.D1Databases[0].DatabaseID, "YOUR_TOP");
    EXPECT_EQ(project.read("oakhollow.toml"),
              "[[d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_TOP\"\n"
              "[[env.production.d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"" +
                  calls[0].printedID + "\"\n");

    // Staging has no list of its own, so the top-level one is used.
    provision(cfg, "staging", &result);
    ASSERT_TRUE(result);
    ASSERT_EQ(npx.calls().size(), 2u);
    // top-db is created now because its ID is still the placeholder.
    EXPECT_EQ(npx.calls()[1].args(), "-y wrangler@4.173.1 d1 create top-db");
}

// One case leaves npx off PATH, and the other runs it with the failure variable set to main-db.
// Both must stop after the creating line, return an error that names the database, and leave the
// placeholder ID alone.
TEST_F(ProvisionTest, ToolFailures) {
    struct Case {
        const char* what;
        const char* pathPrefix;  // PATH for the run
        std::string err;
    } cases[] = {
        {"npx missing", "/nonexistent",
         "D1 create failed for main-db: wrangler d1 create: exec: \"npx\": executable file not found in $PATH"},
        {"npx fails", nullptr, "D1 create failed for main-db: wrangler d1 create: exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv fail{testsupport::RecordingNpx::kFailD1Env, "main-db"};
        // This PATH overrides the fixture's for one iteration only. It is restored when the loop
        // body ends, before the next case runs.
        ScopedEnv onlyPath{"PATH", c.pathPrefix ? c.pathPrefix : (npx.binDir() + ":/usr/bin:/bin").c_str()};
        project::OakhollowConfig cfg;
        cfg.D1Databases = {{"DB", "main-db", "YOUR_ID"}};
        util::Result<void> result;
        std::string out = provision(cfg, "staging", &result);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.err);
        EXPECT_EQ(out, "   D1 (DB): creating \"main-db\" in your account...\n");
        EXPECT_EQ(cfg.D1Databases[0].DatabaseID, "YOUR_ID");
    }
}

TEST_F(ProvisionTest, OutputWithoutAnIDFails) {
    // A wrangler that succeeds but prints no ID.
    TempDir bin;
    // The printed ID is upper-case, which firstUUID does not match, so the run fails even though
    // the command exits normally.
    bin.write("npx", "#!/bin/sh\necho 'created, ID: 0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B'\n");
    ASSERT_EQ(::chmod((bin.path() + "/npx").c_str(), 0755), 0);
    ScopedEnv onlyPath{"PATH", (bin.path() + ":/usr/bin:/bin").c_str()};
    project::OakhollowConfig cfg;
    cfg.D1Databases = {{"DB", "main-db", "local"}};
    util::Result<void> result;
    std::string out = provision(cfg, "staging", &result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "D1 create failed for main-db: could not parse database ID from wrangler output");
    EXPECT_EQ(out, "   D1 (DB): creating \"main-db\" in your account...\n");
}

}  // namespace
