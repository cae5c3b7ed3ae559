/*
 * Checks that terminal mode changes are undone on every way out. One test covers readLineNoEcho,
 * which turns echo off while it reads. The other covers TerminalGuard, which applies a termios
 * change and its own SIGINT handler only when the descriptor is a terminal. Each test opens a
 * pseudo-terminal with openpty, drives the master side and checks the ECHO flag on the slave side.
 */
#include "util/terminal.hpp"

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Returns false when tcgetattr fails, so a descriptor that is not a terminal reads as echo off.
bool echoOn(int fd) {
    struct termios t {};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

/// Waits up to ten seconds for the child to turn echo off on the terminal.
bool waitForEchoOff(int fd) {
    // 1000 checks 10 ms apart give the ten-second limit.
    for (int i = 0; i < 1000; ++i) {
        if (!echoOn(fd)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// For each way out, a forked child reads with echo off on a pty that is its controlling terminal.
// The parent waits for echo to go off, then sends keys or a signal and checks how the child ended.
// A terminating signal must still end the child as that signal, not as an exit, and echo must be
// back on either way.
TEST(ReadLineNoEchoTest, EchoComesBackOnEveryWayOut) {
    struct Case {
        const char* label;
        bool ignoreHangupFirst;  // as under nohup
        std::string keys;        // typed once echo is off ("" : none)
        int signal;              // sent once echo is off (0: none)
        int diedOf;              // the signal that ends the child (0: it exits)
        int exitCode;
    } cases[] = {
        {"Ctrl+C", false, "\x03", 0, SIGINT, 0},  {"SIGTERM", false, "", SIGTERM, SIGTERM, 0},
        {"SIGHUP", false, "", SIGHUP, SIGHUP, 0}, {"an ignored SIGHUP stays ignored", true, "typed\n", SIGHUP, 0, 0},
        {"a line", false, "typed\n", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(echoOn(slave));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The pty becomes the child's controlling terminal, so Ctrl+C
            // typed on it sends SIGINT the way a user's would.
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::close(master);
            // With SIGHUP already ignored, the kill has no effect and the typed line is read,
            // giving exit 0.
            if (c.ignoreHangupFirst) ::signal(SIGHUP, SIG_IGN);
            auto line = util::readLineNoEcho();
            ::_exit(line && *line == "typed" ? 0 : 3);
        }
        // Keys or a signal sent before echo is off could arrive before the reader has started, and
        // would test nothing.
        ASSERT_TRUE(waitForEchoOff(slave));
        if (c.signal != 0) ::kill(pid, c.signal);
        if (!c.keys.empty()) {
            ASSERT_EQ(::write(master, c.keys.data(), c.keys.size()), ssize_t(c.keys.size()));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (c.diedOf != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.diedOf);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        }
        // This is checked from the parent after the child is gone, so the restored echo must be in
        // the terminal settings themselves.
        EXPECT_TRUE(echoOn(slave));
        ::close(master);
        ::close(slave);
    }
}

// On a pty, the guard applies the callback (echo off) and installs its own SIGINT handler, then
// restores both when destroyed. On a pipe, which is not a terminal, active() is false and the
// SIGINT disposition is left untouched.
TEST(TerminalGuardTest, InstallsNoHandlerWhenNotATerminalAndRestoresHandlers) {
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        util::TerminalGuard guard(slave, [](struct termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ECHO); });
        EXPECT_TRUE(guard.active());
        EXPECT_FALSE(echoOn(slave));
        struct sigaction during {};
        ::sigaction(SIGINT, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    EXPECT_TRUE(echoOn(slave));
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    ::close(master);
    ::close(slave);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    util::TerminalGuard none(pipeFds[0], [](struct termios&) {});
    EXPECT_FALSE(none.active());
    struct sigaction untouched {};
    ::sigaction(SIGINT, nullptr, &untouched);
    EXPECT_EQ(untouched.sa_handler, before.sa_handler);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
