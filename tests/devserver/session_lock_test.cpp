/*
 * Tests the per-project dev session lock. lockSession writes the holder's process id into
 * .oakhollow/dev.lock and refuses a second holder while the first one lives. checkNoSession only
 * looks, and reports the holder with the same message. Neither follows a symbolic link, whether it
 * is the lock file or the .oakhollow directory. The first test depends on the lock ending when its
 * value leaves scope, which leaves behind a file that no longer blocks anyone.
 */
#include "devserver/session_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace {

using testsupport::TempDir;

TEST(SessionLockTest, OneSessionPerProjectUntilItEnds) {
    TempDir project;
    // The test creates .oakhollow itself, so every lockSession call below runs with the directory
    // already present.
    ASSERT_EQ(::mkdir((project.path() + "/.oakhollow").c_str(), 0755), 0);
    {
        auto first = devserver::lockSession(project.path(), 4242);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(project.read(".oakhollow/dev.lock"), "4242\n");

        // Looking creates nothing and finds the holder.
        auto looked = devserver::checkNoSession(project.path());
        // While 4242 holds the lock, checkNoSession fails with the same text that a refused
        // lockSession gives.
        ASSERT_FALSE(looked);
        EXPECT_EQ(looked.error().message(),
                  "another oakhollow dev (process 4242) is running in this project: stop it first (Ctrl+C in its "
                  "terminal, or kill 4242)");

        auto second = devserver::lockSession(project.path(), 5151);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(),
                  "another oakhollow dev (process 4242) is running in this project: stop it first (Ctrl+C in its "
                  "terminal, or kill 4242)");
        // The refused attempt for 5151 leaves the holder's id in the file untouched.
        EXPECT_EQ(project.read(".oakhollow/dev.lock"), "4242\n");
    }
    // The lock went with its holder; the file it left does not block.
    EXPECT_TRUE(devserver::checkNoSession(project.path()));
    // The stale file still reads "4242\n", yet a new session succeeds and rewrites it with 5151.
    auto next = devserver::lockSession(project.path(), 5151);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(project.read(".oakhollow/dev.lock"), "5151\n");
}

// checkNoSession must create neither .oakhollow nor dev.lock, whether or not the directory already
// exists.
TEST(SessionLockTest, LookingAtAProjectWithoutSessionCreatesNothing) {
    TempDir project;
    EXPECT_TRUE(devserver::checkNoSession(project.path()));
    EXPECT_FALSE(project.exists(".oakhollow"));
    ASSERT_EQ(::mkdir((project.path() + "/.oakhollow").c_str(), 0755), 0);
    EXPECT_TRUE(devserver::checkNoSession(project.path()));
    EXPECT_FALSE(project.exists(".oakhollow/dev.lock"));
}

TEST(SessionLockTest, ALinkIsNeverFollowed) {
    TempDir project;
    TempDir elsewhere;
    elsewhere.write("victim", "keep\n");
    ASSERT_EQ(::mkdir((project.path() + "/.oakhollow").c_str(), 0755), 0);
    // dev.lock is a link to a file outside the project, and locking must fail when it opens the
    // file; rfind(prefix, 0) == 0 checks that the message starts with that prefix.
    ASSERT_EQ(::symlink((elsewhere.path() + "/victim").c_str(), (project.path() + "/.oakhollow/dev.lock").c_str()), 0);
    auto file = devserver::lockSession(project.path(), 1);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message().rfind("cannot lock the dev session: open .oakhollow/dev.lock: ", 0), 0u)
        << file.error().message();

    TempDir linked;
    // This time .oakhollow itself links elsewhere; the call must fail without changing victim or
    // creating dev.lock there.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (linked.path() + "/.oakhollow").c_str()), 0);
    auto dir = devserver::lockSession(linked.path(), 1);
    ASSERT_FALSE(dir);
    EXPECT_EQ(elsewhere.read("victim"), "keep\n");
    EXPECT_FALSE(elsewhere.exists("dev.lock"));
}

}  // namespace
