// The terminal session every view runs in, on a real pseudo-terminal: raw
// mode and a hidden cursor while it lives, everything put back however it
// ends.
#include "tui/screen.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include "support/pty_driver.hpp"

namespace {

using testsupport::PtyProcess;

TEST(TerminalSessionTest, PutsTheTerminalBackOnEveryWayOut) {
    struct Row {
        const char* name;
        bool ignoreHangup;  // as under nohup
        int signal;         // sent once the session runs (0: none)
        int status;         // the child's exit status, 128+signal when killed
        std::string end;    // what the terminal shows after "ready"
    } rows[] = {
        {"a key ends the session", false, 0, 0, "\x1b[0m\x1b[?25h"},
        {"SIGTERM", false, SIGTERM, 128 + SIGTERM, "\x1b[0m\x1b[?25h\r\r\n"},
        {"SIGHUP", false, SIGHUP, 128 + SIGHUP, "\x1b[0m\x1b[?25h\r\r\n"},
        {"an ignored SIGHUP stays ignored", true, SIGHUP, 0, "\x1b[0m\x1b[?25h"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PtyProcess child([&row] {
            if (row.ignoreHangup) ::signal(SIGHUP, SIG_IGN);
            {
                tui::TerminalSession session(0, 1);
                tui::draw(1, "ready");
                (void)tui::readKey(0);
            }
            struct termios t {};
            ::tcgetattr(0, &t);
            return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) ? 0 : 10;
        });
        ASSERT_TRUE(child.waitFor("ready", 20000)) << child.output();
        struct termios during {};
        ASSERT_EQ(::tcgetattr(child.master(), &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        if (row.signal != 0) ::kill(child.pid(), row.signal);
        if (row.ignoreHangup) child.drain(300);
        if (row.status == 0) child.send("x");
        EXPECT_EQ(child.wait(20000), row.status) << child.output();
        struct termios after {};
        ASSERT_EQ(::tcgetattr(child.master(), &after), 0);
        EXPECT_TRUE(after.c_lflag & ICANON);
        EXPECT_TRUE(after.c_lflag & ECHO);
        const std::string& out = child.output();
        EXPECT_EQ(out.substr(0, out.find("ready")), "\x1b[?25l");
        EXPECT_EQ(out.substr(out.find("ready") + 5), row.end);
    }
}

}  // namespace
