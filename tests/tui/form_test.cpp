/*
 * Tests tui::Form by feeding it scripted keystrokes and checking both the values it writes into
 * bound strings and what it draws. runWithKeys and runOnTerminal write every key into a pipe and
 * close its write end before calling Form::run, so the form sees end of input once the keys run
 * out. runWithKeys captures output in a temporary file, while runOnTerminal draws to a
 * pseudo-terminal with a set width. visibleLines strips escape sequences so the width of each
 * drawn line can be measured.
 */
#include "tui/form.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tui/screen.hpp"
#include "util/strings.hpp"

namespace {

// Runs form with keys as its whole input and returns what it drew.
struct Run {
    util::Result<void> result;
    std::string screen;
};

// All keys are written before run starts, so they must fit in the pipe buffer. Output goes to a
// file rather than a pipe: nothing reads while run draws, and a pipe could fill and block it.
Run runWithKeys(tui::Form& form, const std::string& keys) {
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ::close(in[1]);
    char path[] = "/tmp/form-test-XXXXXX";
    int out = ::mkstemp(path);
    // run leaves the file offset at the end of what it wrote, so the offset is rewound before the
    // frame is read back.
    Run run{form.run(in[0], out), {}};
    ::close(in[0]);
    ::lseek(out, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) run.screen.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    ::unlink(path);
    return run;
}

// Arrow-key sequences that move the highlight in a select list.
const char* const kDown = "\x1b[B";
const char* const kUp = "\x1b[A";

// Each option pairs a shown label with the value stored in the bound string when it is chosen,
// e.g. API gives "api".
std::vector<tui::FormOption> templateOptions() {
    return {{"Blank", "blank"}, {"API", "api"}, {"Express", "express"}};
}

TEST(Form, FillsEveryFieldFromKeys) {
    std::string name, tmpl = "blank", db;
    tui::Form form;
    form.addInput("Project Name", "What is the name?", &name)
        .addSelect("Pick a template", "Choose one", templateOptions(), &tmpl)
        .addSelect("Select a database", "Which?", {{"D1", "d1"}, {"Neon", "neon"}}, &db);
    // Trace: "my-app" plus Enter fills the name. The template list starts on Blank, and Down,
    // Down, Up lands on API. db matches no option, so its list starts on D1, and "j" moves to
    // Neon.
    auto run = runWithKeys(form, std::string("my-app\r") + kDown + kDown + kUp + "\r" + "j\r");
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(name, "my-app");
    EXPECT_EQ(tmpl, "api");
    EXPECT_EQ(db, "neon");
    EXPECT_NE(run.screen.find("Project Name"), std::string::npos);
    EXPECT_NE(run.screen.find("What is the name?"), std::string::npos);
    EXPECT_NE(run.screen.find("\x1b[38;5;"), std::string::npos);  // 256-colour styles
    // The cursor is shown again at the end.
    EXPECT_EQ(run.screen.rfind("\x1b[?25h"), run.screen.size() - 6);
}

TEST(Form, ListStartsOnTheBoundValueAndEditingHandlesUtf8) {
    std::string name = "x", tmpl = "express";
    tui::Form form;
    form.addInput("Name", "", &name).addSelect("T", "", templateOptions(), &tmpl);
    // Backspace over "x" and over a two-byte letter; Ctrl+U clears.
    auto run = runWithKeys(form, std::string("\x7f") + "junk\x15" + "caf\xc3\xa9\x7f" + "e-\xc3\xa9" + "\r\r");
    ASSERT_TRUE(run.result);
    // Trace: backspace removes "x", and "junk" is cleared by Ctrl+U. Backspace after "café"
    // removes the two-byte é whole, leaving "caf", and typing "e-é" gives "cafe-é". The second
    // Enter accepts the list, which starts on express, the bound value.
    EXPECT_EQ(name, "cafe-\xc3\xa9");
    EXPECT_EQ(tmpl, "express");
}

TEST(Form, ValidationKeepsAskingWithTheMessage) {
    std::string name;
    tui::Form form;
    // The validator returns an error message, and an empty string means the value is accepted.
    form.addInput("Project Name", "", &name, [](const std::string& v) {
        return v.empty() ? std::string("project name cannot be empty") : std::string();
    });
    // Both empty submissions are rejected and the field stays open, so "ok" is typed into the same
    // field.
    auto run = runWithKeys(form, "\r\rok\r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(name, "ok");
    EXPECT_NE(run.screen.find("project name cannot be empty"), std::string::npos);
}

TEST(Form, AbortLeavesBoundValuesAlone) {
    struct Case {
        const char* keys;
        const char* error;
    } cases[] = {
        {"ab\x03", "user aborted"},     // Ctrl+C
        {"ab\rx\x1b", "user aborted"},  // a lone Esc
        {"ab", "unexpected end of input"},
    };
    for (const auto& c : cases) {
        std::string name = "keep", other = "keep2";
        tui::Form form;
        form.addInput("A", "", &name).addInput("B", "", &other);
        // In the Esc case, field A was confirmed with Enter, yet name still reads "keep". Bound
        // strings are written only when the whole form completes.
        auto run = runWithKeys(form, c.keys);
        ASSERT_FALSE(run.result) << c.keys;
        EXPECT_EQ(run.result.error().message(), c.error);
        EXPECT_EQ(name, "keep");
        EXPECT_EQ(other, "keep2");
        // The cursor must be shown again even when the run fails.
        EXPECT_NE(run.screen.find("\x1b[?25h"), std::string::npos);
    }
}

TEST(Form, ShiftTabGoesBackToTheEarlierField) {
    std::string a, b;
    tui::Form form;
    form.addInput("A", "", &a).addInput("B", "", &b);
    // The sequence "\x1b[Z" is the Shift+Tab the test names. It returns to A, which keeps "one",
    // so "-x" appends to it. The next Enter moves to B, which still holds "two".
    auto run = runWithKeys(form, "one\rtwo\x1b[Z-x\r\r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(a, "one-x");
    EXPECT_EQ(b, "two");
}

TEST(Form, LongListsScrollWithinTheirHeight) {
    std::vector<tui::FormOption> options;
    for (int i = 1; i <= 12; ++i) options.push_back({"Option " + std::to_string(i) + ".", std::to_string(i)});
    std::string value;
    tui::Form form;
    // Ten rows: title, description and eight options.
    form.addSelect("Title", "Description", options, &value, 10);
    std::string keys;
    for (int i = 0; i < 9; ++i) keys += kDown;
    auto run = runWithKeys(form, keys + "\r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(value, "10");
    // The first frame shows options 1-8 only.
    auto firstHelp = run.screen.find("enter select");
    ASSERT_NE(firstHelp, std::string::npos);
    std::string first = run.screen.substr(0, firstHelp);
    EXPECT_NE(first.find("Option 8."), std::string::npos);
    EXPECT_EQ(first.find("Option 9."), std::string::npos);
    EXPECT_NE(run.screen.find("Option 10."), std::string::npos);
}

// Runs form with keys as input on a pseudo-terminal of the given width and
// returns what it drew.
Run runOnTerminal(tui::Form& form, const std::string& keys, unsigned short width) {
    // The window size is set on the slave so the form can read its width there. Keys still come
    // from a pipe, while drawing goes to the slave and is read back from the master.
    Run run{util::ok(), {}};
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    struct winsize ws {};
    ws.ws_col = width;
    ws.ws_row = 40;
    EXPECT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ::close(in[1]);
    run.result = form.run(in[0], slave);
    ::close(in[0]);
    char buf[4096];
    struct pollfd p {
        master, POLLIN, 0
    };
    // Reading stops once the master stays quiet for 200 ms; run has already returned by then.
    while (::poll(&p, 1, 200) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        run.screen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(slave);
    ::close(master);
    return run;
}

// The visible lines of a frame: escape sequences removed, split at line breaks.
std::vector<std::string> visibleLines(const std::string& screen) {
    std::string plain;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\x1b') {
            ++i;
            // For a CSI sequence, everything up to and including its final byte (0x40–0x7e) is
            // skipped. Any other escape skips only Esc and the byte after it.
            if (i < screen.size() && screen[i] == '[') {
                while (i + 1 < screen.size() && !(screen[i + 1] >= 0x40 && screen[i + 1] <= 0x7e)) ++i;
                ++i;
            }
            continue;
        }
        // A carriage return counts as a line break, so "\r\n" yields an empty line, which does not
        // affect width.
        if (screen[i] == '\r') {
            plain += '\n';
            continue;
        }
        plain += screen[i];
    }
    return util::split(plain, "\n");
}

TEST(Form, NoLineIsWiderThanANarrowTerminal) {
    for (unsigned short width : {20, 30, 35, 80}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::string name, tmpl = "blank";
        tui::Form form;
        form.addInput("Project Name", "What is the name of your new project?", &name,
                      [](const std::string& v) { return v.empty() ? std::string("project name cannot be empty") : ""; })
            .addSelect("Pick a starter template", "Choose a template to bootstrap your project", templateOptions(),
                       &tmpl);
        // The first Enter submits an empty name, so the validation message is drawn and must also
        // fit the width.
        auto run = runOnTerminal(form, std::string("\rmy-app-with-a-rather-long-name\r") + kDown + "\r", width);
        ASSERT_TRUE(run.result) << run.result.error().message();
        EXPECT_EQ(tmpl, "api");
        int widest = 0;
        for (const auto& line : visibleLines(run.screen)) widest = std::max(widest, tui::columns(line));
        // This is a strict bound, so at width 20 no visible line may take more than 19 columns.
        EXPECT_LT(widest, width);
        EXPECT_NE(run.screen.find("enter"), std::string::npos);
    }
}

}  // namespace
