#include "project/credentials.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class CredentialsTest : public ::testing::Test {
protected:
    TempDir home;
    TempDir project;
    ScopedEnv homeEnv{"HOME", home.path().c_str()};
    ScopedEnv keyEnv{"OAKHOLLOW_API_KEY", nullptr};
    ScopedChdir cwd{project.path()};
};

TEST_F(CredentialsTest, SaveWritesThePrivateThreeLineFile) {
    ::umask(022);
    ASSERT_TRUE(project::SaveCredentials("oa_abc\"def"));
    EXPECT_EQ(home.read(".oakhollow/credentials.json"), "{\n  \"api_key\": \"oa_abc\\\"def\"\n}");
    EXPECT_EQ(modeOf(home.path() + "/.oakhollow"), 0700u);
    EXPECT_EQ(modeOf(home.path() + "/.oakhollow/credentials.json"), 0600u);

    auto loaded = project::LoadCredentials();
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->APIKey, "oa_abc\"def");

    // Saving again replaces the whole file.
    ASSERT_TRUE(project::SaveCredentials("oa_2"));
    EXPECT_EQ(home.read(".oakhollow/credentials.json"), "{\n  \"api_key\": \"oa_2\"\n}");
    EXPECT_EQ(modeOf(home.path() + "/.oakhollow/credentials.json"), 0600u);
}

TEST_F(CredentialsTest, SaveMakesAnExistingLoginPrivate) {
    for (mode_t mask : {mode_t(022), mode_t(0)}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        home.write(".oakhollow/credentials.json", "{\n  \"api_key\": \"oa_old\"\n}");
        ASSERT_EQ(::chmod((home.path() + "/.oakhollow").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((home.path() + "/.oakhollow/credentials.json").c_str(), 0644), 0);
        ASSERT_TRUE(project::SaveCredentials("oa_new"));
        EXPECT_EQ(home.read(".oakhollow/credentials.json"), "{\n  \"api_key\": \"oa_new\"\n}");
        EXPECT_EQ(modeOf(home.path() + "/.oakhollow"), 0700u);
        EXPECT_EQ(modeOf(home.path() + "/.oakhollow/credentials.json"), 0600u);
    }
    ::umask(022);
}

TEST_F(CredentialsTest, LoadTreatsMissingAndEmptyAsAbsent) {
    auto missing = project::LoadCredentials();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    home.write(".oakhollow/credentials.json", R"({"api_key": ""})");
    auto empty = project::LoadCredentials();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    home.write(".oakhollow/credentials.json", "{not json");
    auto broken = project::LoadCredentials();
    ASSERT_FALSE(broken);

    home.write(".oakhollow/credentials.json", R"({"api_key": 7})");
    EXPECT_FALSE(project::LoadCredentials());
}

TEST_F(CredentialsTest, KeyInForceFollowsTheOrderOfSources) {
    ASSERT_TRUE(project::SaveCredentials("oa_stored"));
    EXPECT_EQ(project::GetAPIKey(), "oa_stored");

    struct Case {
        const char* toml;
        const char* env;
        std::string expected;
    } cases[] = {
        {nullptr, "oa_env", "oa_env"},
        {"name = \"x\"\n    api_key = \"oa_toml\"\n", nullptr, "oa_toml"},
        {"api_key=\"oa_toml\"\n[deploy]\n", "", "oa_toml"},
        {"api_key = \"oa_toml\"\n", "oa_env", "oa_env"},
        // Only the top level holds the project's key: the same words under a
        // table or inside a string are someone else's text.
        {"name = \"x\"\n[deploy]\n    api_key = \"oa_table\"\n", nullptr, "oa_stored"},
        {"[vars]\nNOTE = \"\"\"\napi_key = \"oa_in_a_string\"\n\"\"\"\n", nullptr, "oa_stored"},
        {"api_key = \"\"\n", nullptr, "oa_stored"},
        {"# api_key = \"oa_commented\"\n", nullptr, "oa_stored"},
    };
    for (const auto& c : cases) {
        if (c.toml != nullptr) {
            project.write("oakhollow.toml", c.toml);
        } else {
            ::unlink("oakhollow.toml");
        }
        ScopedEnv env("OAKHOLLOW_API_KEY", c.env);
        EXPECT_EQ(project::GetAPIKey(), c.expected) << (c.toml ? c.toml : "(no toml)");
    }
}

TEST_F(CredentialsTest, KeyInForceIsEmptyWhenNothingIsKnown) {
    EXPECT_EQ(project::GetAPIKey(), "");
    home.write(".oakhollow/credentials.json", "garbage");
    EXPECT_EQ(project::GetAPIKey(), "");
}

}  // namespace
