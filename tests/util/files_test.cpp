#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/e2e.hpp"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The directory's entries, one a line, hidden ones included.
std::string listing(const std::string& dir) {
    return testsupport::runProgram({"ls", "-A", dir}).out;
}

// Runs body in a child process as user and group 65534 (nobody) and returns
// what it wrote to a pipe, so a test run as root can see what an ordinary
// user gets.
std::string asNobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "setuid failed";
        ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string outcome(const util::Result<void>& r) {
    return r ? "ok" : r.error().message();
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(WriteFileAtomicTest, NewFilesFollowTheUmaskAndSecretsStayPrivate) {
    testsupport::TempDir dir;
    struct Case {
        const char* label;
        mode_t umask;
        bool isPrivate;
        mode_t expected;
    } cases[] = {
        {"umask 022", 022, false, 0644},        {"umask 077", 077, false, 0600},        {"umask 002", 002, false, 0664},
        {"secret, umask 000", 000, true, 0600}, {"secret, umask 022", 022, true, 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.path() + "/new" + std::to_string(n++);
        UmaskGuard mask(c.umask);
        ASSERT_TRUE(c.isPrivate ? util::writePrivateFileAtomic(path, "{}") : util::writeFileAtomic(path, "{}"));
        EXPECT_EQ(modeOf(path), c.expected);
    }
}

TEST(WriteFileAtomicTest, ReplacingKeepsExistingModeAndLeavesNoTemp) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/run.sh";
    dir.write("run.sh", "old");
    ::chmod(path.c_str(), 0755);
    ASSERT_TRUE(util::writeFileAtomic(path, "new contents"));
    EXPECT_EQ(dir.read("run.sh"), "new contents");
    EXPECT_EQ(modeOf(path), 0755u);
    EXPECT_EQ(listing(dir.path()), "run.sh\n");
}

TEST(WriteFileAtomicTest, PrivateWriteTightensAnExistingFile) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/credentials.json";
    dir.write("credentials.json", "{}");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(util::writePrivateFileAtomic(path, "{\"k\":1}"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(dir.read("credentials.json"), "{\"k\":1}");
}

TEST(WriteFileAtomicTest, WritesThroughSymbolicLinksToTheirTarget) {
    testsupport::TempDir dir;
    dir.write("shared/oakhollow.toml", "name = \"old\"\n");
    dir.write("app/.keep", "");
    const std::string link = dir.path() + "/app/oakhollow.toml";
    // A relative link, and a link to that link.
    ASSERT_EQ(::symlink("../shared/oakhollow.toml", link.c_str()), 0);
    ASSERT_EQ(::symlink("oakhollow.toml", (dir.path() + "/app/again.toml").c_str()), 0);

    ASSERT_TRUE(util::writeFileAtomic(link, "name = \"new\"\n"));
    EXPECT_EQ(dir.read("shared/oakhollow.toml"), "name = \"new\"\n");
    ASSERT_TRUE(util::writeFileAtomic(dir.path() + "/app/again.toml", "name = \"third\"\n"));
    EXPECT_EQ(dir.read("shared/oakhollow.toml"), "name = \"third\"\n");

    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(listing(dir.path() + "/shared"), "oakhollow.toml\n");
    EXPECT_EQ(listing(dir.path() + "/app"), ".keep\nagain.toml\noakhollow.toml\n");

    // A dangling link creates its target.
    ASSERT_EQ(::symlink("../shared/wrangler.toml", (dir.path() + "/app/wrangler.toml").c_str()), 0);
    ASSERT_TRUE(util::writeFileAtomic(dir.path() + "/app/wrangler.toml", "x"));
    EXPECT_EQ(dir.read("shared/wrangler.toml"), "x");
}

TEST(WriteFileAtomicTest, ReadOnlyFilesAreRefusedUnchanged) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/locked.ts";
    dir.write("locked.ts", "keep me");
    ::chmod(path.c_str(), 0444);
    EXPECT_EQ(outcome(util::writeFileAtomic(path, "overwritten")), "open " + path + ": permission denied");
    EXPECT_EQ(dir.read("locked.ts"), "keep me");
    EXPECT_EQ(modeOf(path), 0444u);
    EXPECT_EQ(listing(dir.path()), "locked.ts\n");
}

TEST(WriteFileAtomicTest, KeepsTheOwnerOfAFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/wrangler.toml";
    dir.write("wrangler.toml", "old");
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(util::writeFileAtomic(path, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("wrangler.toml"), "new");
}

TEST(WriteFileAtomicTest, NamesOfAnyAllowedLengthWork) {
    testsupport::TempDir dir;
    for (std::size_t length : {200u, 244u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        ASSERT_EQ(outcome(util::writeFileAtomic(dir.path() + "/" + name, "once")), "ok");
        ASSERT_EQ(outcome(util::writeFileAtomic(dir.path() + "/" + name, "twice")), "ok");
        EXPECT_EQ(dir.read(name), "twice");
    }
}

TEST(WriteFileAtomicTest, AsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    dir.write("ro-dir/own.toml", "old");
    dir.write("ro-dir/theirs.toml", "root's");
    dir.write("open/locked.toml", "locked");
    const std::string roDir = dir.path() + "/ro-dir";
    ASSERT_EQ(::chown((roDir + "/own.toml").c_str(), 65534, 65534), 0);
    ::chmod(roDir.c_str(), 0755);  // root's folder: nobody may not add entries
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::chown((dir.path() + "/open").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir.path() + "/open/locked.toml").c_str(), 65534, 65534), 0);
    ::chmod((dir.path() + "/open/locked.toml").c_str(), 0444);

    struct Case {
        const char* label;
        std::string path;
        std::string expected;
    } cases[] = {
        // The directory refuses a temporary file; the file itself is the
        // user's and writable, so it is rewritten in place.
        {"writable file in a read-only directory", roDir + "/own.toml", "ok"},
        {"someone else's file", roDir + "/theirs.toml", "open " + roDir + "/theirs.toml: permission denied"},
        {"new file in a read-only directory", roDir + "/new.toml", "open " + roDir + "/new.toml: permission denied"},
        {"own read-only file", dir.path() + "/open/locked.toml",
         "open " + dir.path() + "/open/locked.toml: permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(asNobody([&] { return outcome(util::writeFileAtomic(c.path, "new, and longer than before")); }),
                  c.expected);
    }
    EXPECT_EQ(dir.read("ro-dir/own.toml"), "new, and longer than before");
    EXPECT_EQ(dir.read("ro-dir/theirs.toml"), "root's");
    EXPECT_EQ(dir.read("open/locked.toml"), "locked");
    // In place also means shorter content leaves no tail of the old.
    EXPECT_EQ(asNobody([&] { return outcome(util::writeFileAtomic(roDir + "/own.toml", "short")); }), "ok");
    EXPECT_EQ(dir.read("ro-dir/own.toml"), "short");
    EXPECT_EQ(listing(roDir), "own.toml\ntheirs.toml\n");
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
    ASSERT_TRUE(util::mkdirAll(dir.path() + "/a/b/c", 0700));
    EXPECT_TRUE(util::isDirectory(dir.path() + "/a/b/c"));
    EXPECT_FALSE(util::isRegularFile(dir.path() + "/a/b/c"));
    EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
    EXPECT_TRUE(util::mkdirAll(dir.path() + "/a/b/c"));  // already there
    EXPECT_EQ(util::readDirNames(dir.path() + "/nope", "nope").error().message(),
              "open nope: no such file or directory");
    dir.write("a/z", "");
    dir.write("a/.h", "");
    EXPECT_EQ(*util::readDirNames(dir.path() + "/a"), (std::vector<std::string>{".h", "b", "z"}));

    struct Case {
        std::string got;
        std::string expected;
    } cases[] = {
        {util::joinPath("a/", "b"), "a/b"}, {util::joinPath("a", "b"), "a/b"},  {util::joinPath("a", "/b"), "/b"},
        {util::joinPath("", "b"), "b"},     {util::joinPath("a", ""), "a"},     {util::dirName("a/b/c.txt"), "a/b"},
        {util::dirName("c.txt"), "."},      {util::dirName("/x"), "/"},         {util::baseName("a/b/"), "b"},
        {util::baseName("/"), "/"},         {util::baseName("c.txt"), "c.txt"}, {*util::absPath("/x/./y/../z"), "/x/z"},
        {*util::absPath("/x//y/"), "/x/y"}, {*util::absPath("/.."), "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    auto cwd = util::currentDir();
    ASSERT_TRUE(cwd);
    EXPECT_EQ(*util::absPath("q"), util::joinPath(*cwd, "q"));
}

}  // namespace
