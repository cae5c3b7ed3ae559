// The proposal view: its keys and layout, and a real run on a
// pseudo-terminal.
#include "tui/proposal.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "support/pty_driver.hpp"

namespace {

using testsupport::PtyProcess;

// Only y and enter accept. n, esc and ctrl+c end the view without accepting. Capitals, q, space
// and any other key string leave it running, and Update's result matches quitting.
TEST(ProposalModelTest, OnlyTheNamedKeysEndTheView) {
    struct Row {
        const char* key;
        bool quits;
        bool accepts;
    } rows[] = {
        {"y", true, true},       {"enter", true, true},      {"n", true, false},  {"esc", true, false},
        {"ctrl+c", true, false}, {"Y", false, false},        {"N", false, false}, {"q", false, false},
        {" ", false, false},     {"sequence", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // Each row uses a fresh model, so a key that ended an earlier model cannot carry over.
        auto m = tui::initialModel(util::Error("boom"), "p", "");
        EXPECT_EQ(m.Update(row.key), row.quits);
        EXPECT_EQ(m.quitting, row.quits);
        EXPECT_EQ(m.accepted, row.accepts);
    }
}

TEST(ProposalModelTest, ViewShowsErrorProposalBoxAndQuestion) {
    // The box is as wide as "--- a.txt ---" (13 columns). The two trailing newlines in the edits
    // give two padded blank rows.
    auto m = tui::initialModel(util::Error("exit status 1"), "Add the file.", "--- a.txt ---\n+ hi\n\n");
    EXPECT_EQ(m.View(),
              "\x1b[1;38;5;205m🚨 Error Detected\x1b[0m\n\n"
              "exit status 1\n\n"
              "\x1b[38;5;86m🤖 AI Proposal:\x1b[0m\n"
              "Add the file.\n\n"
              "┌─────────────┐\n"
              "│--- a.txt ---│\n"
              "│+ hi         │\n"
              "│             │\n"
              "│             │\n"
              "└─────────────┘\n\n"
              "\x1b[2mApply this fix? [y/N]\x1b[0m");

    // With no edits, no box is drawn between the proposal and the question.
    auto noEdits = tui::initialModel(util::Error("e"), "Nothing to change.", "");
    EXPECT_EQ(noEdits.View(),
              "\x1b[1;38;5;205m🚨 Error Detected\x1b[0m\n\ne\n\n\x1b[38;5;86m🤖 AI Proposal:\x1b[0m\n"
              "Nothing to change.\n\n\x1b[2mApply this fix? [y/N]\x1b[0m");

    noEdits.Update("n");
    // Once the view has ended, it draws nothing.
    EXPECT_EQ(noEdits.View(), "");
}

TEST(ProposalModelTest, BoxPadsToTheWidestLineAndExpandsTabs) {
    // The tab expands to four columns, making "\tx" the widest line at 5. "é" is two bytes but one
    // column, so it gets four spaces of padding.
    EXPECT_EQ(tui::boxed("ab\n\tx\né"), "┌─────┐\n│ab   │\n│    x│\n│é    │\n└─────┘");
}

TEST(ShowProposalTest, FailsAtOnceWithoutATerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe stays open: a view that waited for a key would hang here.
    auto shown = tui::ShowProposal(util::Error("e"), "p", "", fds[0], 1);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), "standard input is not a terminal");
    close(fds[0]);
    close(fds[1]);
}

// Runs the view on a fresh terminal; the child's exit status says what it
// returned: 1 accepted, 0 declined, 2 error; plus 10 when the terminal was
// not put back into line mode afterwards.
std::unique_ptr<PtyProcess> startView() {
    // After ShowProposal returns, the child reads fd 0's settings to check that canonical mode and
    // echo are back on.
    return std::make_unique<PtyProcess>([] {
        auto shown = tui::ShowProposal(util::Error("exit status 1"), "Write a.txt", "--- a.txt ---\n+ hi\n\n");
        struct termios t {};
        tcgetattr(0, &t);
        const bool restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
        if (!shown) return 2;
        return (*shown ? 1 : 0) + (restored ? 0 : 10);
    });
}

TEST(ShowProposalTest, KeysOnARealTerminal) {
    struct Row {
        const char* name;
        std::string keys;
        int status;
    } rows[] = {
        {"y accepts", "y", 1},          {"enter accepts", "\r", 1},
        {"n declines", "n", 0},         {"esc declines", "\x1b", 0},
        {"ctrl+c declines", "\x03", 0}, {"Y, N and an arrow do nothing before y", "YN\x1b[Ay", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto view = startView();
        // Keys are sent only after the prompt appears. This way they reach the view while it reads
        // key by key, not while the terminal still buffers lines.
        ASSERT_TRUE(view->waitFor("Apply this fix? [y/N]", 20000)) << view->output();
        view->send(row.keys);
        EXPECT_EQ(view->wait(20000), row.status) << view->output();
    }
}

TEST(ShowProposalTest, IgnoredKeysLeaveTheViewWaiting) {
    auto view = startView();
    ASSERT_TRUE(view->waitFor("Apply this fix? [y/N]", 20000));
    // Waiting for a box row ensures the whole frame is drawn before the ignored key is sent.
    EXPECT_TRUE(view->waitFor("│+ hi         │", 1000));
    view->send("Y");
    view->drain(500);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child is still running, which proves Y did not end
    // the view.
    EXPECT_EQ(waitpid(view->pid(), &status, WNOHANG), 0) << "the view ended on Y";
    view->send("n");
    EXPECT_EQ(view->wait(20000), 0);
}

TEST(ShowProposalTest, ASignalRestoresTheTerminal) {
    auto view = startView();
    ASSERT_TRUE(view->waitFor("Apply this fix? [y/N]", 20000));
    struct termios during {};
    ASSERT_EQ(tcgetattr(view->master(), &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    kill(view->pid(), SIGTERM);
    // A killed child reports 128 plus the signal. Even so, the terminal must be back in canonical
    // mode with echo on, and the cursor shown.
    EXPECT_EQ(view->wait(20000), 128 + SIGTERM);
    struct termios after {};
    ASSERT_EQ(tcgetattr(view->master(), &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_NE(view->output().rfind("\x1b[?25h"), std::string::npos);
}

}  // namespace
