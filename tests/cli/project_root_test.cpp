#include "project/root.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "util/files.hpp"

namespace {

using testsupport::ScopedChdir;
using testsupport::TempDir;

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

TEST(ProjectRootTest, TheNearestFolderWithTheProjectFileWins) {
    TempDir dir;
    const std::string top = realPath(dir.path());
    dir.write("oakhollow.toml", "name = \"outer\"\n");
    dir.write("app/oakhollow.toml", "name = \"inner\"\n");
    dir.write("app/src/deep/x.ts", "");
    dir.write("other/y.ts", "");
    EXPECT_EQ(project::findProjectRoot(top + "/app/src/deep"), top + "/app");
    EXPECT_EQ(project::findProjectRoot(top + "/app"), top + "/app");
    EXPECT_EQ(project::findProjectRoot(top + "/other"), top);
}

TEST(ProjectRootTest, EnteringMovesToTheRootOrFailsWithoutOne) {
    TempDir dir;
    const std::string top = realPath(dir.path());
    dir.write("proj/oakhollow.toml", "name = \"p\"\n");
    dir.write("proj/src/index.ts", "");
    dir.write("empty/.keep", "");
    dir.write("legacy/wrangler.toml", "name = \"w\"\n");
    {
        ScopedChdir in(top + "/proj/src");
        ASSERT_TRUE(project::enterProjectRoot(false));
        EXPECT_EQ(*util::currentDir(), top + "/proj");
    }
    if (project::findProjectRoot(top).empty()) {  // no project file above the temporary folder
        ScopedChdir in(top + "/empty");
        auto r = project::enterProjectRoot(false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "not an oakhollow project (no oakhollow.toml here or in any parent)");
        EXPECT_EQ(*util::currentDir(), top + "/empty");
        EXPECT_FALSE(util::pathExists(top + "/empty/.oakhollow"));

        ScopedChdir legacy(top + "/legacy");
        EXPECT_FALSE(project::enterProjectRoot(false));
        EXPECT_TRUE(project::enterProjectRoot(true));
        EXPECT_EQ(*util::currentDir(), top + "/legacy");
    }
}

}  // namespace
