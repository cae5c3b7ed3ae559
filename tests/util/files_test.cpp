#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/e2e.hpp"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, NewFileGetsModeAndContent) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/secret.json";
    ASSERT_TRUE(util::writeFileAtomic(path, "{}", 0600));
    EXPECT_EQ(dir.read("secret.json"), "{}");
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteFileAtomicTest, ReplacingKeepsExistingModeAndLeavesNoTemp) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/run.sh";
    dir.write("run.sh", "old");
    ::chmod(path.c_str(), 0755);
    ASSERT_TRUE(util::writeFileAtomic(path, "new contents"));
    EXPECT_EQ(dir.read("run.sh"), "new contents");
    EXPECT_EQ(modeOf(path), 0755u);
    auto listing = testsupport::runProgram({"ls", "-A", dir.path()});
    EXPECT_EQ(listing.out, "run.sh\n");
}

TEST(WriteFileAtomicTest, MissingDirectoryFailsWithoutTouchingAnything) {
    testsupport::TempDir dir;
    auto r = util::writeFileAtomic(dir.path() + "/nope/x.toml", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + dir.path() + "/nope/x.toml: no such file or directory");
}

TEST(FilesTest, ReadErrorsNameTheFile) {
    auto r = util::readFile("/definitely/not/here");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open /definitely/not/here: no such file or directory");
}

TEST(FilesTest, MkdirAllAndPaths) {
    testsupport::TempDir dir;
    ASSERT_TRUE(util::mkdirAll(dir.path() + "/a/b/c", 0755));
    EXPECT_TRUE(util::isDirectory(dir.path() + "/a/b/c"));
    EXPECT_TRUE(util::mkdirAll(dir.path() + "/a/b/c"));  // already there
    EXPECT_EQ(util::joinPath("a/", "b"), "a/b");
    EXPECT_EQ(util::dirName("a/b/c.txt"), "a/b");
    EXPECT_EQ(util::dirName("c.txt"), ".");
    EXPECT_EQ(util::baseName("a/b/"), "b");
    EXPECT_EQ(*util::absPath("/x/./y/../z"), "/x/z");
}

}  // namespace
