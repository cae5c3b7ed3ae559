#include "util/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "util/strings.hpp"

namespace {

util::ProcessSpec captured(std::vector<std::string> argv) {
    util::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.out = util::Stream::Capture;
    spec.err = util::Stream::Capture;
    return spec;
}

TEST(ProcessTest, AppendedEnvironmentOverridesInherited) {
    ::setenv("OAKHOLLOW_PROC_TEST", "inherited", 1);
    auto spec = captured({"sh", "-c", "echo \"$OAKHOLLOW_PROC_TEST $EXTRA\"; env | grep -c '^OAKHOLLOW_PROC_TEST='"});
    spec.extraEnv = {"OAKHOLLOW_PROC_TEST=first", "EXTRA=1", "OAKHOLLOW_PROC_TEST=last"};
    auto r = util::runProcess(spec);
    ::unsetenv("OAKHOLLOW_PROC_TEST");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "last 1\n1\n");
}

TEST(ProcessTest, FeedsInputAndCapturesBothStreams) {
    auto spec = captured({"sh", "-c", "cat; echo oops >&2; exit 3"});
    spec.in = util::Stream::Feed;
    spec.input = std::string(200000, 'x');  // larger than a pipe buffer
    spec.dir = "/tmp";
    auto r = util::runProcess(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 200000u);
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->describe(), "exit status 3");
}

TEST(ProcessTest, EmptyInputAndWorkingDirectory) {
    auto spec = captured({"sh", "-c", "pwd; cat"});
    spec.in = util::Stream::Null;
    spec.dir = "/";
    auto r = util::runProcess(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "/\n");
}

TEST(ProcessTest, MissingProgramIsAnError) {
    auto r = util::runProcess(captured({"no-such-program-xyz"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(ProcessTest, NewGroupIsKilledAsAWhole) {
    util::ProcessSpec spec;
    spec.argv = {"sh", "-c", "sleep 30 & sleep 30; wait"};
    spec.in = util::Stream::Null;
    spec.group = util::ProcessGroup::New;
    auto child = util::startProcess(spec);
    ASSERT_TRUE(child);
    const std::string liveInGroup =
        "ps -eo pgid=,stat= | awk '$1 == " + std::to_string(child->pid()) + " && $2 !~ /Z/'";
    // The shell and its background sleep both run before the group is killed.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return util::split(util::trim(testsupport::runProgram({"sh", "-c", liveInGroup}).out), "\n").size() >= 2;
        },
        10000));
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    child->signalGroup(SIGKILL);
    auto r = child->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->termSignal, SIGKILL);
    EXPECT_EQ(r->describe(), "signal: killed");
    // The background sleep shared the group, so nothing of it is left.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return testsupport::runProgram({"sh", "-c", liveInGroup}).out.empty();
        },
        10000));
}

}  // namespace

namespace {

TEST(ProcessTest, RunToSuccessJudgesByExitStatus) {
    util::ProcessSpec spec;
    spec.argv = {"sh", "-c", "exit 0"};
    EXPECT_TRUE(util::runToSuccess(spec));
    spec.argv = {"sh", "-c", "exit 2"};
    auto failed = util::runToSuccess(spec);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "exit status 2");
    spec.argv = {"no-such-program-xyz"};
    EXPECT_EQ(util::runToSuccess(spec).error().message(),
              "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

}  // namespace
