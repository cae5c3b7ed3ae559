/*
 * Runs real child processes through runProcess, runToSuccess and startProcess, then checks what
 * the child saw and what came back. That covers captured output, fed input, the exit status and
 * its description, environment, working directory, process groups, signal dispositions and the
 * cleanup of dropped children. captured builds an Invocation that captures both output streams.
 * inChildWithTimeLimit runs a body in a forked child under an alarm, so a runner that blocks
 * forever becomes a failed test. childSignalState has a child read its own signal masks from
 * /proc. Tests that change process-wide state (environment, handlers, masks, the error-tail
 * policy) restore it before checking results.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "util/fd.hpp"
#include "util/strings.hpp"

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "util/strings.hpp"

namespace {

// Only standard output and standard error are set to Capture; standard input keeps the Invocation
// default.
util::Invocation captured(std::vector<std::string> argv) {
    util::Invocation invocation;
    invocation.argv = std::move(argv);
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    return invocation;
}

// When a name appears more than once in extraEnv, the last entry wins and the child sees the name
// once. "last 1" comes from the echo. The second "1" is grep's count of OAKHOLLOW_PROC_TEST lines,
// which shows the inherited value was replaced rather than joined by a second entry.
TEST(ProcessTest, AppendedEnvironmentOverridesInherited) {
    ::setenv("OAKHOLLOW_PROC_TEST", "inherited", 1);
    auto invocation =
        captured({"sh", "-c", "echo \"$OAKHOLLOW_PROC_TEST $EXTRA\"; env | grep -c '^OAKHOLLOW_PROC_TEST='"});
    invocation.extraEnv = {"OAKHOLLOW_PROC_TEST=first", "EXTRA=1", "OAKHOLLOW_PROC_TEST=last"};
    auto r = util::runProcess(invocation);
    ::unsetenv("OAKHOLLOW_PROC_TEST");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "last 1\n1\n");
}

TEST(ProcessTest, FeedsInputAndCapturesBothStreams) {
    auto invocation = captured({"sh", "-c", "cat; echo oops >&2; exit 3"});
    invocation.in = util::Stream::Feed;
    // So much input cannot sit in the pipe at once. The test therefore passes only if the runner
    // writes input while it drains output; otherwise cat blocks on a full output pipe while the
    // runner blocks on input.
    invocation.input = std::string(200000, 'x');  // larger than a pipe buffer
    invocation.dir = "/tmp";
    auto r = util::runProcess(invocation);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 200000u);
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_FALSE(r->success());
    // A nonzero exit is still a completed run at this level: r holds a result, and only success()
    // and describe() report status 3.
    EXPECT_EQ(r->describe(), "exit status 3");
}

// Runs body in a forked child that SIGALRM ends after limitSeconds, so a
// runner that waits forever fails the test instead of hanging it; the exit
// status is body's result.
int inChildWithTimeLimit(unsigned limitSeconds, const std::function<int()>& body) {
    // Flushing first keeps buffered stdio data from being copied into the child, where it could be
    // written a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // In the child, SIGALRM's default action ends the process after limitSeconds. _exit skips the
    // atexit handlers and test-framework teardown inherited from the parent.
    if (pid == 0) {
        ::alarm(limitSeconds);
        ::_exit(body());
    }
    int status = 0;
    // Retries waitpid only when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal maps to 128 plus the signal number, as shells report it, so an alarm
    // (SIGALRM, 14) shows up as 142.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Every script except the last leaves part of the 1048576-byte input unread. runToSuccess must
// then fail with a "wrote N of 1048576 bytes to standard input" message, even when the script
// exits 0. The child returns 0 on success, 1 for that message, and 2 for any other error, which it
// also prints.
TEST(ProcessTest, InputTheChildDidNotTakeWholeIsAFailureWhateverItsExitStatus) {
    const std::string input(std::size_t{1} << 20, 'v');  // far more than a pipe buffer
    const std::string suffix = " of 1048576 bytes to standard input";
    struct Case {
        const char* label;
        std::string script;
        bool succeeds;
    } cases[] = {
        {"exits at once without reading", "exit 0", false},
        {"closes its input first", "exec 0<&-; sleep 0.2; exit 0", false},
        {"reads ten bytes, then exits", "head -c 10 >/dev/null; exit 0", false},
        {"reads everything", "cat >/dev/null", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // 30 seconds bounds each case, so a runner stuck writing to a pipe nobody reads ends by
        // SIGALRM and yields 142 rather than hanging the suite.
        const int code = inChildWithTimeLimit(30, [&] {
            // As in the CLI: a reader that went away is a write error.
            std::signal(SIGPIPE, SIG_IGN);
            util::Invocation invocation = captured({"sh", "-c", c.script});
            invocation.in = util::Stream::Feed;
            invocation.input = input;
            auto run = util::runToSuccess(invocation);
            if (run) return 0;
            const std::string& m = run.error().message();
            // m.size() > suffix.size() rejects a message that is only the suffix, and the compare
            // at the end is an ends-with test.
            const bool named = util::startsWith(m, "wrote ") && m.size() > suffix.size() &&
                               m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (!named) std::fprintf(stderr, "unexpected error: %s\n", m.c_str());
            return named ? 1 : 2;
        });
        EXPECT_EQ(code, c.succeeds ? 0 : 1) << "128+14 means the runner waited until the alarm";
    }
}

// With both streams set to Fd, the child's "out" and "err" go into the one pipe the caller passed.
// The caller keeps that descriptor and must close its own write end after wait before reading to
// end of file. An outputFd of -1 is refused with the stream-setup error.
TEST(ProcessTest, BothStreamsCanGoIntoADescriptorTheCallerKeeps) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    util::Invocation invocation;
    invocation.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
    invocation.out = invocation.err = util::Stream::Fd;
    invocation.outputFd = fds[1];
    auto child = util::startProcess(invocation);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->wait());
    ::close(fds[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, "out\nerr\n");

    invocation.outputFd = -1;
    auto refused = util::startProcess(invocation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "exec: stream setup: invalid argument");
}

// Null standard input gives cat end of file at once, so it adds nothing and the output is only
// pwd's line.
TEST(ProcessTest, EmptyInputAndWorkingDirectory) {
    auto invocation = captured({"sh", "-c", "pwd; cat"});
    invocation.in = util::Stream::Null;
    invocation.dir = "/";
    auto r = util::runProcess(invocation);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "/\n");
}

// The error quotes the program name and mentions $PATH. RunToSuccessJudgesByExitStatus checks the
// same wording.
TEST(ProcessTest, MissingProgramIsAnError) {
    auto r = util::runProcess(captured({"no-such-program-xyz"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

// The ps query lists processes whose group id equals the child's pid and that are not zombies. Two
// or more lines mean the shell and its background sleep both joined the new group.
TEST(ProcessTest, NewGroupIsKilledAsAWhole) {
    util::Invocation invocation;
    invocation.argv = {"sh", "-c", "sleep 30 & sleep 30; wait"};
    invocation.in = util::Stream::Null;
    invocation.group = util::ProcessGroup::New;
    auto child = util::startProcess(invocation);
    ASSERT_TRUE(child);
    const std::string liveInGroup =
        "ps -eo pgid=,stat= | awk '$1 == " + std::to_string(child->pid()) + " && $2 !~ /Z/'";
    // The shell and its background sleep both run before the group is killed.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return util::split(util::trim(testsupport::runProgram({"sh", "-c", liveInGroup}).out), "\n").size() >= 2;
        },
        10000));
    // A New group makes the child its own group leader, so its pgid equals its pid. signalGroup
    // then reaches every member, and wait reports SIGKILL, described as "signal: killed".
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

// runToSuccess turns a nonzero exit into an error whose message is the status description. A start
// failure passes through with its own message.
TEST(ProcessTest, RunToSuccessJudgesByExitStatus) {
    util::Invocation invocation;
    invocation.argv = {"sh", "-c", "exit 0"};
    EXPECT_TRUE(util::runToSuccess(invocation));
    invocation.argv = {"sh", "-c", "exit 2"};
    auto failed = util::runToSuccess(invocation);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "exit status 2");
    invocation.argv = {"no-such-program-xyz"};
    EXPECT_EQ(util::runToSuccess(invocation).error().message(),
              "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

// Where a diagnosis can follow, a failed step's error carries the last lines
// of its standard error (which still reach ours as they come); the message
// stays one line. Otherwise nothing is kept.
TEST(ProcessTest, AFailedStepKeepsTheEndOfItsErrorsWhenAskedTo) {
    util::Invocation invocation;
    invocation.argv = {"sh", "-c", "for i in $(seq 1 60); do echo line $i >&2; done; echo out; exit 3"};
    invocation.out = util::Stream::Null;
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        // The policy is a process-wide callback, so it is reset to nullptr after the loop for
        // later tests.
        util::setErrorTailPolicy([keep] { return keep; });
        testing::internal::CaptureStderr();
        auto failed = util::runToSuccess(invocation);
        const std::string shown = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "exit status 3");
        if (keep) {
            EXPECT_EQ(util::Error::wrap("tests failed", failed.error()).output().rfind("line 21\nline 22\n", 0), 0u)
                << failed.error().output();
            EXPECT_TRUE(util::endsWith(failed.error().output(), "\nline 60"));
            EXPECT_TRUE(util::endsWith(shown, "line 59\nline 60\n")) << shown;
        } else {
            EXPECT_EQ(failed.error().output(), "");
        }
    }
    util::setErrorTailPolicy(nullptr);
}

}  // namespace

namespace {

// The signal-mask lines of a child's /proc status, as hex numbers.
struct SignalState {
    // Each mask is parsed from the hex after "SigBlk:" or "SigIgn:", where bit n-1 stands for
    // signal n.
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
};

SignalState childSignalState() {
    util::Invocation invocation;
    invocation.argv = {"sh", "-c", "grep -E '^(SigBlk|SigIgn):' /proc/self/status"};
    invocation.out = util::Stream::Capture;
    auto r = util::runProcess(invocation);
    SignalState state;
    if (!r) return state;
    for (const auto& line : util::split(r->out, "\n")) {
        // "SigBlk:" and "SigIgn:" are both 7 characters, and offset 8 also skips the tab after
        // them, so substr(8) is just the hex digits. A line that does not start with SigBlk is
        // taken as SigIgn.
        if (line.size() < 8) continue;
        unsigned long long bits = std::stoull(line.substr(8), nullptr, 16);
        (line.rfind("SigBlk:", 0) == 0 ? state.blocked : state.ignored) = bits;
    }
    return state;
}

// SIGHUP (1) gives 1<<0 = 0x1, and SIGPIPE (13) gives 1<<12 = 0x1000.
unsigned long long bit(int sig) {
    return 1ULL << (sig - 1);
}

// The parent ignores SIGPIPE, SIGHUP and SIGQUIT and blocks SIGINT and SIGHUP. The child must
// still start with an empty blocked mask and none of those three ignored. The parent's state is
// restored before the EXPECTs, so a failure does not leak into other tests.
TEST(ProcessTest, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
    // What the dev command does to itself must not reach its servers.
    struct sigaction ignore {
    }, oldPipe{}, oldHup{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGHUP, &ignore, &oldHup);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &block, &oldMask);

    SignalState state = childSignalState();

    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    EXPECT_EQ(state.blocked, 0u);
    // Under nohup SIGHUP was ignored from the start and rightly stays so.
    const unsigned long long hup = oldHup.sa_handler == SIG_IGN ? 0 : bit(SIGHUP);
    EXPECT_EQ(state.ignored & (bit(SIGPIPE) | hup | bit(SIGQUIT)), 0u);
}

// The test runs twice. The outer run re-executes this binary through sh with SIGHUP ignored before
// exec. The inner run, recognised by OAKHOLLOW_PROC_REPORT, starts a child and prints what it
// ignores. "hup=1 pipe=0" means the disposition ignored from the start is passed on, while SIGPIPE
// is not ignored.
TEST(ProcessTest, SignalsIgnoredAtStartStayIgnoredInChildren) {
    // Run this test binary again the way nohup starts a program, and let it
    // report what its child sees.
    if (std::getenv("OAKHOLLOW_PROC_REPORT")) {
        SignalState state = childSignalState();
        std::printf("hup=%d pipe=%d\n", (state.ignored & bit(SIGHUP)) != 0, (state.ignored & bit(SIGPIPE)) != 0);
        return;
    }
    char self[4096];
    // readlink does not terminate the string, so one byte is held back for the '\0' written below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    testsupport::RunOptions options;
    options.env = {{"OAKHOLLOW_PROC_REPORT", "1"}};
    auto run = testsupport::runProgram(
        {"sh", "-c", "trap '' HUP; exec \"$0\" --gtest_filter=ProcessTest.SignalsIgnoredAtStartStayIgnoredInChildren",
         self},
        options);
    EXPECT_NE(run.out.find("hup=1 pipe=0\n"), std::string::npos) << run.out << run.err;
}

// The child object is destroyed at the closing brace without a wait, and its destructor is
// expected to end and reap the sleep.
TEST(ProcessTest, AnUnwaitedChildIsKilledAndReaped) {
    pid_t pid = -1;
    {
        util::Invocation invocation;
        invocation.argv = {"sleep", "300"};
        invocation.in = util::Stream::Null;
        auto child = util::startProcess(invocation);
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Reaped, not only killed: a zombie would still answer kill(pid, 0).
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// ended() reports the exit signalled on exitFd while the process is kept as a zombie. wait reaps
// it; after that running() and ended() are false, exitFd() returns -1, and the old descriptor is
// closed.
TEST(ProcessTest, AnEndedChildIsSeenWithoutBeingReaped) {
    util::Invocation invocation;
    invocation.argv = {"/bin/sh", "-c", "exit 3"};
    invocation.in = util::Stream::Null;
    auto child = util::startProcess(invocation);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->running());
    // Its exit descriptor wakes a poll when it ends.
    const int exitFd = child->exitFd();
    ASSERT_GE(exitFd, 0);
    pollfd end{exitFd, POLLIN, 0};
    ASSERT_EQ(::poll(&end, 1, 10000), 1);
    EXPECT_TRUE(child->ended());
    // Still a zombie of ours: its pid (and group) cannot have been reused.
    EXPECT_EQ(::kill(child->pid(), 0), 0);
    auto result = child->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 3);
    EXPECT_FALSE(child->running());
    EXPECT_FALSE(child->ended());
    EXPECT_EQ(child->exitFd(), -1);
    EXPECT_EQ(::fcntl(exitFd, F_GETFD), -1) << "closed once reaped";
}

// A child leading a group, dropped unwaited, ends the whole group with it:
// the sleep its shell started in the background is gone too.
TEST(ProcessTest, AnUnwaitedGroupLeaderTakesItsGroupWithIt) {
    // The same check runs for a new group and a new session. The shell prints its background
    // sleep's pid and waits. Once that line is read the Child is dropped, and the sleep must end
    // with it.
    for (auto group : {util::ProcessGroup::New, util::ProcessGroup::NewSession}) {
        SCOPED_TRACE(group == util::ProcessGroup::New ? "new group" : "new session");
        util::Fd readEnd, writeEnd;
        ASSERT_TRUE(util::outputPipe(readEnd, writeEnd));
        std::string printed;
        {
            util::Invocation invocation;
            invocation.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
            invocation.in = util::Stream::Null;
            invocation.out = util::Stream::Fd;
            invocation.outputFd = writeEnd.get();
            invocation.group = group;
            auto child = util::startProcess(invocation);
            ASSERT_TRUE(child);
            // The parent's copy of the write end is closed, so only the child holds a writer on
            // the pipe.
            writeEnd.close();
            ASSERT_TRUE(testsupport::waitUntil(
                [&] {
                    char buf[32];
                    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
                    if (n > 0) printed.append(buf, static_cast<std::size_t>(n));
                    return printed.find('\n') != std::string::npos;
                },
                10000));
        }
        // atoi stops at the newline, so "12345\n" gives 12345. Empty or garbled text gives 0 and
        // fails the next assertion.
        const pid_t sleeper = std::atoi(printed.c_str());
        ASSERT_GT(sleeper, 0) << printed;
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::processEnded(sleeper); }, 10000)) << sleeper;
    }
}

}  // namespace
