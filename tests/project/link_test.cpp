#include "project/link.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::ScopedChdir;
using testsupport::TempDir;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(ProjectLinkTest, SaveCreatesTheDirectoryAndTheThreeLineFile) {
    TempDir project;
    ScopedChdir cwd(project.path());
    ::umask(022);
    ASSERT_TRUE(project::SaveLink("proj_123"));
    EXPECT_EQ(project.read(".oakhollow/project.json"), "{\n  \"project_id\": \"proj_123\"\n}");
    EXPECT_EQ(modeOf(project.path() + "/.oakhollow"), 0755u);
    EXPECT_EQ(modeOf(project.path() + "/.oakhollow/project.json"), 0644u);

    auto loaded = project::LoadLink();
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->ProjectID, "proj_123");
}

TEST(ProjectLinkTest, LoadRules) {
    TempDir project;
    ScopedChdir cwd(project.path());
    auto missing = project::LoadLink();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    project.write(".oakhollow/project.json", R"({"project_id": ""})");
    auto empty = project::LoadLink();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    project.write(".oakhollow/project.json", "[");
    EXPECT_FALSE(project::LoadLink());
}

}  // namespace
