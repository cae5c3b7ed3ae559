// The binary as users meet it: version, help, one-line failures, completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "cli/command.hpp"
#include "commands/commands.hpp"
#include "support/e2e.hpp"

namespace {

using testsupport::runOakhollow;

// The stamp names the commit this checkout was built from, with that commit's
// own date (a reproducible build carries no clock time).
TEST(CliTest, VersionPrintsTheBuildStamp) {
    testsupport::RunOptions utc;
    utc.env["TZ"] = "UTC";
    auto head = testsupport::runProgram({"git", "-C", testsupport::sourceDir(), "log", "-1", "--abbrev=7",
                                         "--format=%h %cd", "--date=format-local:%Y-%m-%dT%H:%M:%SZ"},
                                        utc);
    std::string commit = "unknown", date = "unknown";
    if (head.exitCode == 0) {
        auto blank = head.out.find(' ');
        commit = head.out.substr(0, blank);
        date = head.out.substr(blank + 1, head.out.size() - blank - 2);
    }
    for (const char* flag : {"--version", "-v"}) {
        SCOPED_TRACE(flag);
        auto r = runOakhollow({flag});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "oakhollow version dev (commit: " + commit + ", built: " + date + ")\n");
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

// An example in a help text: the command path it came from and the words
// after "oakhollow".
struct HelpExample {
    std::string from;
    std::vector<std::string> words;
};

// Every example line of every help text in the tree: an indented line that
// starts with "oakhollow " (or pipes into it), up to a "#" comment. Usage
// lines with <placeholders> or [optional parts] are synopses, not examples.
std::vector<HelpExample> helpExamples() {
    std::vector<HelpExample> out;
    std::set<std::string> texts;  // an example shown in two help texts counts once
    auto root = commands::NewRootCommand();
    std::function<void(const cli::Command&)> walk = [&](const cli::Command& cmd) {
        std::istringstream lines(cmd.helpText());
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] != ' ') continue;
            auto pipe = line.find("| oakhollow ");
            auto start = pipe != std::string::npos ? pipe + 2 : line.find_first_not_of(' ');
            if (line.compare(start, 10, "oakhollow ") != 0) continue;
            std::string text = line.substr(start + 10);
            if (auto comment = text.find(" #"); comment != std::string::npos) text.erase(comment);
            if (text.find_first_of("<[") != std::string::npos || !texts.insert(text).second) continue;
            HelpExample example{cmd.commandPath(), {}};
            std::istringstream words(text);
            for (std::string word; words >> word;) example.words.push_back(word);
            out.push_back(std::move(example));
        }
        for (const auto& sub : cmd.commands()) walk(*sub);
    };
    walk(*root);
    return out;
}

// Every example parses: the command exists, its flags and values are known,
// the argument count fits. Handlers are replaced, so nothing runs; the ones
// that reach a network or an account (deploy, resources, secrets, db neon,
// init's npm install, dev's wrangler servers, test's vitest) are checked this
// way only. The local, quick ones also run for real below.
TEST(CliTest, EveryHelpExampleParses) {
    auto examples = helpExamples();
    std::set<std::string> seen;
    for (const auto& example : examples) seen.insert(example.words.empty() ? "" : example.words[0]);
    // The scan found the examples of the commands that carry some.
    for (const char* command : {"dev", "deploy", "db", "resources", "secrets", "generate", "add", "init", "test"}) {
        EXPECT_TRUE(seen.count(command)) << "no example found for " << command;
    }
    for (const auto& example : examples) {
        std::string shown = "oakhollow";
        for (const auto& word : example.words) shown += " " + word;
        SCOPED_TRACE(shown + " (from the help of " + example.from + ")");
        auto root = commands::NewRootCommand();
        std::string reached;
        std::function<void(cli::Command&)> stub = [&](cli::Command& cmd) {
            if (cmd.run) {
                cmd.run = [&reached, &cmd](cli::Context&) -> util::Result<void> {
                    reached = cmd.commandPath();
                    return {};
                };
            }
            for (const auto& sub : cmd.commands()) stub(*sub);
        };
        stub(*root);
        // Finding the project is not what this checks: no example needs one here.
        root->locateProject = nullptr;
        std::vector<std::string> argv{"oakhollow"};
        argv.insert(argv.end(), example.words.begin(), example.words.end());
        auto result = cli::execute(*root, argv);
        EXPECT_TRUE(result) << result.error().message();
        EXPECT_FALSE(reached.empty()) << "the example reaches no command that runs";
    }
}

// The examples that need nothing outside the project run for real.
TEST(CliTest, LocalHelpExamplesRun) {
    testsupport::TempDir project;
    project.write("oakhollow.toml", "name = \"demo\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-01-01\"\n");
    testsupport::RunOptions in;
    in.dir = project.path();
    int ran = 0;
    for (const auto& example : helpExamples()) {
        if (example.words.empty() || example.words[0] != "add") continue;
        std::string shown = "oakhollow";
        for (const auto& word : example.words) shown += " " + word;
        SCOPED_TRACE(shown);
        auto r = runOakhollow(example.words, in);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ++ran;
    }
    EXPECT_GT(ran, 0);
}

}  // namespace
