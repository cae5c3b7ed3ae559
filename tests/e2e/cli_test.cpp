// The binary as users meet it: version, help, one-line failures, completion.
#include <gtest/gtest.h>

#include <filesystem>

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
        {{"completion", "tcsh"},
         "Error: unknown command \"tcsh\" for \"oakhollow completion\"; did you mean \"bash\" or \"fish\"?\n"},
        // A port that does not fit an int is refused while parsing, before dev starts anything.
        {{"dev", "-p", "4294975083"},
         "Error: invalid argument \"4294975083\" for \"-p, --port\": number out of range\n"},
        {{"dev", "--port", "abc"}, "Error: invalid argument \"abc\" for \"-p, --port\": not a number\n"},
        // Near misses say what was probably meant.
        {{"dve"}, "Error: unknown command \"dve\" for \"oakhollow\"; did you mean \"dev\" or \"db\"?\n"},
        {{"deplyo"}, "Error: unknown command \"deplyo\" for \"oakhollow\"; did you mean \"deploy\"?\n"},
        {{"db", "migrat"}, "Error: unknown command \"migrat\" for \"oakhollow db\"; did you mean \"migrate\"?\n"},
        {{"dev", "--prot", "9000"}, "Error: unknown flag: --prot; did you mean --port?\n"},
        {{"init", "app", "--templte", "api"}, "Error: unknown flag: --templte; did you mean --template?\n"},
        // A missing argument is named.
        {{"db", "migrate", "new"}, "Error: missing argument <name> (usage: oakhollow db migrate new <name>)\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = runOakhollow(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Commands that work on a project find it upward, as git finds its
// repository, and without one fail before printing or writing anything.
TEST(CliTest, ProjectCommandsFindTheProjectUpwardOrFailFirst) {
    testsupport::TempDir empty;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"dev"},
                                                                               {"index"},
                                                                               {"db", "migrate", "new", "init"},
                                                                               {"test"},
                                                                               {"deploy"},
                                                                               {"add", "lib", "x"},
                                                                               {"secrets", "list"},
                                                                               {"resources", "create"},
                                                                               {"generate", "types"},
                                                                               {"db", "pull"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        testsupport::RunOptions o;
        o.dir = empty.path();
        auto r = runOakhollow(args, o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n");
        EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
    }

    testsupport::TempDir project;
    project.write("oakhollow.toml", "name = \"shop\"\n");
    project.write("src/deep/index.ts", "export function hello() {}\n");
    testsupport::RunOptions inside;
    inside.dir = project.path() + "/src/deep";
    auto created = runOakhollow({"db", "migrate", "new", "add_users"}, inside);
    ASSERT_EQ(created.exitCode, 0) << created.err;
    EXPECT_TRUE(project.exists("migrations"));
    EXPECT_FALSE(project.exists("src/deep/migrations"));
    EXPECT_FALSE(project.exists("src/migrations"));

    auto indexed = runOakhollow({"index"}, inside);
    ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
    EXPECT_EQ(indexed.out,
              "Initializing PKG store...\nIndexing project symbols...\n"
              "Indexed 1 file, 1 symbol (1 parsed, 0 unchanged).\nProject indexed successfully.\n");
    EXPECT_TRUE(project.exists(".oakhollow/pkg.db"));
    EXPECT_FALSE(project.exists("src/deep/.oakhollow"));
    auto again = runOakhollow({"index"}, inside);
    EXPECT_NE(again.out.find("Indexed 1 file, 1 symbol (0 parsed, 1 unchanged).\n"), std::string::npos) << again.out;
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
