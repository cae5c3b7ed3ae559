/*
 * Checks how workerNameFor turns a typed project name or path into a worker name, and how
 * shellWord quotes text for a shell.
 */
#include "templates/naming.hpp"

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"

namespace {

// Runs of other characters collapse to one dash, the last path part wins, non-ASCII letters drop,
// and an all-dash name falls back to a default. Names are capped at 63 characters: 62 a's plus
// "-b" is cut to 62 a's and a dash, and that trailing dash is then dropped.
TEST(WorkerNameTest, LowerCaseLettersDigitsAndSingleDashes) {
    struct Case {
        std::string typed;
        std::string want;
    } cases[] = {
        {"my-app", "my-app"},
        {"My App", "my-app"},
        {"  Shop__API v2!! ", "shop-api-v2"},
        {"apps/Billing Service/", "billing-service"},
        {"café", "caf"},
        {"---", "oakhollow-app"},
        {std::string(80, 'a'), std::string(63, 'a')},
        {std::string(62, 'a') + " b", std::string(62, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(templates::workerNameFor(c.typed), c.want);
    }
}

TEST(WorkerNameTest, DotNamesTheWorkingDirectory) {
    testsupport::TempDir dir;
    dir.write("Cool Project/.keep", "");
    testsupport::ScopedChdir in(dir.path() + "/Cool Project");
    EXPECT_EQ(templates::workerNameFor("."), "cool-project");
    EXPECT_EQ(templates::workerNameFor("./"), "cool-project");
}

TEST(ShellWordTest, QuotesOnlyWhatAShellWouldSplitOrExpand) {
    EXPECT_EQ(templates::shellWord("my-app"), "my-app");
    EXPECT_EQ(templates::shellWord("apps/web_1.0"), "apps/web_1.0");
    EXPECT_EQ(templates::shellWord("My App"), "'My App'");
    // A single quote cannot appear inside single quotes, so it closes the quote, adds an escaped
    // quote and reopens.
    EXPECT_EQ(templates::shellWord("it's"), "'it'\\''s'");
    EXPECT_EQ(templates::shellWord("$(rm -rf ~)"), "'$(rm -rf ~)'");
    EXPECT_EQ(templates::shellWord(""), "''");
}

}  // namespace
