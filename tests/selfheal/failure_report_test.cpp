#include "selfheal/failure_report.hpp"

#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "support/scoped_env.hpp"

namespace {

// The failure path asks the parser, not the raw arguments: every form the
// flag grammar accepts switches the AI off, and a word after "--" does not.
TEST(AiSwitchedOff, ReadsTheFlagAsTheParserReadIt) {
    testsupport::ScopedEnv env("OAKHOLLOW_NO_AI", nullptr);
    auto root = cli::makeCommand("tool", "A tool");
    root->persistentFlags = {{"no-ai", 0, cli::FlagType::Bool, "false", "no AI"}};
    auto run = cli::makeCommand("run [args...]", "Run");
    run->run = [](cli::Context&) { return util::ok(); };
    root->addCommand(std::move(run));
    struct Case {
        std::vector<std::string> argv;
        bool off;
    } cases[] = {
        {{"tool", "run", "--no-ai"}, true},        {{"tool", "run", "--no-ai=t"}, true},
        {{"tool", "run", "--no-ai=TRUE"}, true},   {{"tool", "--no-ai=T", "run"}, true},
        {{"tool", "run", "--no-ai=false"}, false}, {{"tool", "run", "--no-ai=0"}, false},
        {{"tool", "run", "--", "--no-ai"}, false}, {{"tool", "run"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        ASSERT_TRUE(cli::execute(*root, c.argv));
        EXPECT_EQ(selfheal::aiSwitchedOff(), c.off);
    }
    // A command line the parser refused switches nothing off.
    EXPECT_FALSE(cli::execute(*root, {"tool", "run", "--no-ai=maybe"}));
    EXPECT_FALSE(selfheal::aiSwitchedOff());
    testsupport::ScopedEnv on("OAKHOLLOW_NO_AI", "1");
    EXPECT_TRUE(selfheal::aiSwitchedOff());
}

}  // namespace
