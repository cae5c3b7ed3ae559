// A cloned repository is someone else's: its links may point anywhere. These
// tables plant the links such a repository could ship and check that no read
// or write of a project or state file lands outside the project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "project/cli_log.hpp"
#include "support/e2e.hpp"
#include "util/files.hpp"

namespace {

using testsupport::TempDir;

// A victim folder beside a project folder, the project confined for the test.
struct Fixture {
    TempDir tmp;
    std::string project;
    std::string victim;
    Fixture() {
        tmp.write("project/.keep", "");
        tmp.write("victim/notes.txt", "victim's notes\n");
        project = tmp.path() + "/project";
        victim = tmp.path() + "/victim";
        util::setProjectRoot(project);
    }
    ~Fixture() { util::setProjectRoot(""); }
    void link(const std::string& target, const std::string& name) const {
        EXPECT_EQ(::symlink(target.c_str(), (project + "/" + name).c_str()), 0) << name;
    }
    std::string victimNotes() const { return tmp.read("victim/notes.txt"); }
};

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(ProjectBoundaryTest, UserFileLinksLeadingOutsideAreRefused) {
    struct Case {
        const char* label;
        const char* target;  // relative to the project folder
        const char* name;
        const char* written;  // the path written, relative to the project folder
    } cases[] = {
        {"backup link to a file outside", "../victim/notes.txt", "oakhollow.toml.bak", "oakhollow.toml.bak"},
        {"absolute link outside", "VICTIM/notes.txt", "wrangler.toml", "wrangler.toml"},
        {"folder link outside", "../victim", "migrations", "migrations/notes.txt"},
        {"chain that leaves on its second hop", "hop", "types.d.ts", "types.d.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        std::string target = c.target;
        if (target.rfind("VICTIM", 0) == 0) target = f.victim + target.substr(6);
        if (std::string(c.label).find("chain") != std::string::npos) f.link("../victim/notes.txt", "hop");
        f.link(target, c.name);
        const std::string path = f.project + "/" + c.written;
        auto written = util::writeFileAtomic(path, "attacker text\n");
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().message().find(" links to "), std::string::npos) << written.error().message();
        EXPECT_NE(written.error().message().find("outside the project"), std::string::npos)
            << written.error().message();
        auto read = util::readFile(path);
        EXPECT_FALSE(read);
        EXPECT_EQ(f.victimNotes(), "victim's notes\n");
    }
}

TEST(ProjectBoundaryTest, TheErrorNamesTheLinkAndItsTarget) {
    Fixture f;
    f.link("../victim/notes.txt", "oakhollow.toml.bak");
    auto written = util::writeFileAtomic(f.project + "/oakhollow.toml.bak", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "open " + f.project + "/oakhollow.toml.bak: " + f.project +
                                             "/oakhollow.toml.bak links to ../victim/notes.txt, outside the project");
}

TEST(ProjectBoundaryTest, GeneratedFilesReplaceALinkLeadingOutside) {
    Fixture f;
    f.link("../victim/notes.txt", "wrangler.toml");
    const std::string path = f.project + "/wrangler.toml";
    ASSERT_TRUE(util::writeGeneratedFile(path, "name = \"app\"\n"));
    EXPECT_FALSE(isLink(path));
    EXPECT_EQ(f.tmp.read("project/wrangler.toml"), "name = \"app\"\n");
    EXPECT_EQ(f.victimNotes(), "victim's notes\n");
}

TEST(ProjectBoundaryTest, LinksInsideTheProjectKeepWorking) {
    Fixture f;
    f.tmp.write("project/config/shared.toml", "old\n");
    f.link("config/shared.toml", "oakhollow.toml");
    const std::string path = f.project + "/oakhollow.toml";
    ASSERT_TRUE(util::writeFileAtomic(path, "new\n"));
    EXPECT_TRUE(isLink(path));
    EXPECT_EQ(f.tmp.read("project/config/shared.toml"), "new\n");
    auto read = util::readFile(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "new\n");
    ASSERT_TRUE(util::writeGeneratedFile(path, "generated\n"));
    EXPECT_TRUE(isLink(path));
    EXPECT_EQ(f.tmp.read("project/config/shared.toml"), "generated\n");
}

TEST(ProjectBoundaryTest, TheLogIsNeitherFollowedForWritingNorForReading) {
    Fixture f;
    f.tmp.write("project/.oakhollow/logs/.keep", "");
    f.tmp.write("victim/id_rsa", "PRIVATE KEY\n");
    ASSERT_EQ(::symlink((f.victim + "/id_rsa").c_str(), (f.project + "/.oakhollow/logs/cli.log").c_str()), 0);
    auto logger = project::NewLogger(f.project);
    ASSERT_TRUE(logger);
    logger->Log("ERROR", "Command failed: oakhollow dpeloy");
    EXPECT_EQ(f.tmp.read("victim/id_rsa"), "PRIVATE KEY\n");
    EXPECT_EQ(logger->GetLogContent(), "");
}

TEST(ProjectBoundaryTest, AStateFolderLinkedOutsideIsNotWrittenInto) {
    Fixture f;
    f.link("../victim", ".oakhollow");
    EXPECT_FALSE(util::mkdirAll(f.project + "/.oakhollow/logs"));
    EXPECT_FALSE(util::appendFile(f.project + "/.oakhollow/cli.log", "line\n"));
    EXPECT_FALSE(f.tmp.exists("victim/logs"));
    EXPECT_FALSE(f.tmp.exists("victim/cli.log"));
}

TEST(ProjectBoundaryTest, PathsOutsideTheProjectAreTakenAsTheyAre) {
    Fixture f;
    // The victim folder is outside the project: its own links are followed.
    ASSERT_EQ(::symlink("notes.txt", (f.victim + "/alias").c_str()), 0);
    ASSERT_TRUE(util::writeFileAtomic(f.victim + "/alias", "changed\n"));
    EXPECT_EQ(f.victimNotes(), "changed\n");
}

// In a monorepo the boundary is the git work tree: a package's shared/
// linked to a sibling package is the user's own layout, as git and
// wrangler take it; a link out of the work tree is still refused.
TEST(ProjectBoundaryTest, TheEnclosingGitWorkTreeIsTheBoundary) {
    struct Case {
        const char* label;
        const char* gitFolderFile;  // written under repo/.git/, or nullptr
        const char* gitFile;        // repo/.git as a file, or nullptr
        bool workTree;
    } cases[] = {
        {"git folder", "HEAD", nullptr, true},
        {"git file of a linked work tree", nullptr, "gitdir: /elsewhere/.git/worktrees/repo\n", true},
        {"no git", nullptr, nullptr, false},
        {"a .git folder without HEAD", "hooks/x", nullptr, false},
        {"a .git file of another kind", nullptr, "not git\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        tmp.write("repo/packages/app/oakhollow.toml", "name = \"app\"\n");
        tmp.write("repo/packages/lib/db.ts", "export {};\n");
        tmp.write("victim/notes.txt", "victim's notes\n");
        if (c.gitFolderFile) tmp.write(std::string("repo/.git/") + c.gitFolderFile, "ref: refs/heads/main\n");
        if (c.gitFile) tmp.write("repo/.git", c.gitFile);
        const std::string repo = tmp.path() + "/repo";
        const std::string app = repo + "/packages/app";
        ASSERT_EQ(::symlink("../lib", (app + "/shared").c_str()), 0);
        ASSERT_EQ(::symlink("../../../victim", (app + "/out").c_str()), 0);
        util::setProjectRoot(app);

        EXPECT_EQ(util::projectBoundary(app), c.workTree ? repo : app);
        auto shared = util::writeFileAtomic(app + "/shared/types.ts", "export {};\n");
        EXPECT_EQ(bool(shared), c.workTree) << (shared ? "" : shared.error().message());
        if (!c.workTree) {
            EXPECT_EQ(shared.error().message(), "open " + app + "/shared/types.ts: " + app + "/shared links to " +
                                                    repo + "/packages/lib, outside the project");
        }
        EXPECT_EQ(bool(util::resolveConfinedTo(app + "/shared/db.ts", app)), c.workTree);
        // Out of the work tree: refused either way.
        auto out = util::writeFileAtomic(app + "/out/notes.txt", "attacker text\n");
        EXPECT_FALSE(out);
        EXPECT_FALSE(util::resolveConfinedTo(app + "/out/notes.txt", app));
        EXPECT_EQ(tmp.read("victim/notes.txt"), "victim's notes\n");
        // A path lexically outside is refused by the explicit check too.
        auto above = util::resolveConfinedTo(app + "/../../../victim/notes.txt", app);
        ASSERT_FALSE(above);
        EXPECT_EQ(above.error().message(), "open " + app + "/../../../victim/notes.txt: outside the project");
        util::setProjectRoot("");
    }
}

}  // namespace
