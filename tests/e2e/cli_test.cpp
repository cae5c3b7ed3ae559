// The binary as users meet it: version, help, one-line failures, completion.
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace {

using testsupport::runOakhollow;

TEST(CliTest, VersionPrintsTheBuildStamp) {
    for (const char* flag : {"--version", "-v"}) {
        SCOPED_TRACE(flag);
        auto r = runOakhollow({flag});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "oakhollow version dev (commit: 618a393, built: 2026-02-24T06:25:53Z)\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliTest, BareCommandPrintsHelp) {
    auto r = runOakhollow({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Oakhollow CLI is a powerful command-line tool for building, testing,\n", 0), 0u);
    EXPECT_NE(r.out.find("Usage:\n  oakhollow [command]\n"), std::string::npos);
    EXPECT_NE(r.out.find("  -v, --version   version for oakhollow\n"), std::string::npos);
}

TEST(CliTest, FailuresPrintOneErrorLineAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"oakhollow\"\n"},
        {{"--bogus"}, "Error: unknown flag: --bogus\n"},
        {{"-q"}, "Error: unknown shorthand flag: 'q' in -q\n"},
        {{"completion", "tcsh"}, "Error: unknown command \"tcsh\" for \"oakhollow completion\"\n"},
        // A port that does not fit an int is refused while parsing, before dev starts anything.
        {{"dev", "-p", "4294975083"},
         "Error: invalid argument \"4294975083\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"4294975083\": "
         "value out of range\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = runOakhollow(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CliTest, CompletionScriptsCompleteCommands) {
    auto bash = runOakhollow({"completion", "bash"});
    ASSERT_EQ(bash.exitCode, 0);
    testsupport::TempDir dir;
    dir.write("c.sh", bash.out);
    // Load the script in a real bash and ask it what <Tab> after "comp" offers.
    auto r = testsupport::runProgram({"bash", "-c",
                                      "PATH=" + testsupport::sourceDir() + "/build:$PATH; oakhollow() { " +
                                          testsupport::oakhollowBinary() + " \"$@\"; }; source " + dir.path() +
                                          "/c.sh; COMP_WORDS=(oakhollow comp); COMP_CWORD=1; _oakhollow_complete; "
                                          "printf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(r.out, "completion\n");
    for (const char* shell : {"zsh", "fish"}) {
        SCOPED_TRACE(shell);
        auto s = runOakhollow({"completion", shell});
        EXPECT_EQ(s.exitCode, 0);
        EXPECT_NE(s.out.find("__complete"), std::string::npos);
    }
}

}  // namespace
