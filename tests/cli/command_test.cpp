/*
 * Tests of the command-line layer. A Harness builds a small command tree and feeds argument
 * vectors through cli::execute. The tests check the Context a run handler receives, the one-line
 * errors, help and version text, and completion candidates. Helpers are also tested directly:
 * ArgRule messages, near-name suggestions, Go-style integer and boolean parsing, and the bare
 * version check. StdoutCapture wraps gtest's stdout capture so printed text can be compared and
 * nothing carries over between cases.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "cli/values.hpp"
#include "util/strings.hpp"

namespace {

using cli::ArgRule;
using cli::Command;
using cli::Context;
using cli::Flag;
using cli::FlagType;

// Captures standard output from construction until text() is called.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        // gtest allows one stdout capture at a time, so a capture nobody took is drained here to
        // end it before the next one starts.
        if (!m_taken) (void)testing::internal::GetCapturedStdout();
    }
    // The type is not copyable, so each capture is ended exactly once.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() {
        m_taken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool m_taken = false;
};

// The tree is a root "tool" at version 1.0 with three children: run with five flags and at most
// one positional, the group db holding migrate, and get taking one or two args.
struct Harness {
    std::unique_ptr<Command> root;
    Context seen;
    bool ran = false;

    Harness() {
        root = cli::makeCommand("tool", "A tool", "A tool that does things.");
        root->version = "1.0";
        auto run = cli::makeCommand("run [name]", "Run something");
        // Each flag gives name, shorthand (0 for none), type, default text and help; an unset flag
        // reads back its default.
        run->flags = {
            {"port", 'p', FlagType::Int, "8787", "Port to use"},
            {"template", 't', FlagType::String, "", "Template name"},
            {"force", 'f', FlagType::Bool, "false", "Overwrite"},
            {"tags", 0, FlagType::StringList, "", "Tags"},
            {"verbose", 0, FlagType::Bool, "true", "Talk more"},
        };
        run->args = ArgRule::atMost(1);
        // The Context is copied so tests can inspect parsed flags and positionals after execute
        // returns.
        run->run = [this](Context& ctx) {
            seen = ctx;
            ran = true;
            return util::ok();
        };
        root->addCommand(std::move(run));
        auto group = cli::makeCommand("db", "Databases");
        auto migrate = cli::makeCommand("migrate", "Migrate");
        migrate->args = ArgRule::none();
        migrate->run = [this](Context&) {
            ran = true;
            return util::ok();
        };
        group->addCommand(std::move(migrate));
        root->addCommand(std::move(group));
        auto get = cli::makeCommand("get <key> [value]", "Get a key");
        // The use line "get <key> [value]" supplies the name used in the missing-argument message.
        get->args = ArgRule::between(1, 2);
        get->run = [this](Context&) {
            ran = true;
            return util::ok();
        };
        root->addCommand(std::move(get));
    }

    // execute expects argv[0], so the program name is put in front.
    util::Result<void> exec(std::vector<std::string> args) {
        args.insert(args.begin(), "tool");
        return cli::execute(*root, args);
    }
};

// check returns an empty string when the count is acceptable and the message otherwise; none()
// treats the first extra word as an unknown subcommand of the given path.
TEST(ArgRuleTest, MessagesMatchTheUsualTexts) {
    struct Case {
        ArgRule rule;
        std::size_t count;
        std::string want;
    } cases[] = {
        {ArgRule::exact(1), 1, ""},
        {ArgRule::exact(1), 2, "accepts 1 arg(s), received 2"},
        {ArgRule::exact(1), 0, "accepts 1 arg(s), received 0"},
        {ArgRule::atMost(1), 2, "accepts at most 1 arg(s), received 2"},
        {ArgRule::between(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
        {ArgRule::between(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
        {ArgRule::atLeast(2), 1, "requires at least 2 arg(s), only received 1"},
        {ArgRule::any(), 9, ""},
        {ArgRule::none(), 1, "unknown command \"a0\" for \"tool x\""},
    };
    for (auto& c : cases) {
        std::vector<std::string> args;
        for (std::size_t i = 0; i < c.count; ++i) args.push_back("a" + std::to_string(i));
        // The rule kind is printed as a number through a cast.
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.rule.kind) << ", " << c.count << " args");
        EXPECT_EQ(c.rule.check(args, "tool x"), c.want);
    }
}

TEST(ArgRuleTest, AMissingArgumentIsNamedFromTheUseLine) {
    // The missing placeholder is taken by position from the use line, in <> or [] form; with one
    // of two args given, the second placeholder, <value>, is named.
    EXPECT_EQ(ArgRule::exact(1).check({}, "oakhollow db migrate new", "new <name>"),
              "missing argument <name> (usage: oakhollow db migrate new <name>)");
    EXPECT_EQ(ArgRule::atLeast(1).check({}, "oakhollow store schema", "schema [description]"),
              "missing argument <description> (usage: oakhollow store schema [description])");
    EXPECT_EQ(ArgRule::exact(2).check({"K"}, "tool set", "set <key> <value>"),
              "missing argument <value> (usage: tool set <key> <value>)");
    // Without names in the use line the count is given.
    EXPECT_EQ(ArgRule::exact(1).check({}, "tool x", "x"), "accepts 1 arg(s), received 0");
    // Too many args get the count message even when the use line has names.
    EXPECT_EQ(ArgRule::exact(1).check({"a", "b"}, "tool x", "x <name>"), "accepts 1 arg(s), received 2");
}

TEST(SuggestionsTest, NearNamesWithinTwoEditsOrByPrefix) {
    // Swapping two neighbouring letters costs one edit here, so dve to dev is 1, not the 2
    // substitutions plain Levenshtein would count.
    EXPECT_EQ(cli::editDistance("dve", "dev"), 1u);
    EXPECT_EQ(cli::editDistance("deploy", "deploy"), 0u);
    EXPECT_EQ(cli::editDistance("", "abc"), 3u);
    const std::vector<std::string> commands = {"init", "dev", "deploy", "db", "index", "login", "link"};
    // Matches are listed nearest first: dev at 1, then db at 2 (v to b, drop e).
    EXPECT_EQ(cli::suggestionsFor("dve", commands), (std::vector<std::string>{"dev", "db"}));
    // A prefix match comes ahead of edit-distance matches: deploy first, then dev at 1 and db at
    // 2.
    EXPECT_EQ(cli::suggestionsFor("dep", commands), (std::vector<std::string>{"deploy", "dev", "db"}));
    // Input order does not decide the order: index at 1 comes before init at 2.
    EXPECT_EQ(cli::suggestionsFor("indx", commands), (std::vector<std::string>{"index", "init"}));
    EXPECT_TRUE(cli::suggestionsFor("zzzzzz", commands).empty());
}

TEST(ExecuteTest, ACommandThatNeedsAProjectLocatesItBeforeItRuns) {
    Harness h;
    std::vector<cli::ProjectNeed> asked;
    util::Result<void> answer = util::fail("not an oakhollow project (no oakhollow.toml here or in any parent)");
    // locateProject is called with the need of the command about to run, and its failure is
    // returned as it is.
    h.root->locateProject = [&](cli::ProjectNeed need) {
        asked.push_back(need);
        return answer;
    };
    // A group's need covers its subcommands; help needs no project.
    for (const auto& sub : h.root->commands()) {
        if (sub->name() == "db") sub->needsProject = cli::ProjectNeed::Project;
    }
    {
        StdoutCapture out;
        // Help is served before any project lookup.
        ASSERT_TRUE(h.exec({"db", "migrate", "--help"}));
    }
    EXPECT_TRUE(asked.empty());
    auto r = h.exec({"db", "migrate"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not an oakhollow project (no oakhollow.toml here or in any parent)");
    EXPECT_FALSE(h.ran);
    // The failed lookup stopped migrate from running, and it was asked once, with Project.
    EXPECT_EQ(asked, std::vector<cli::ProjectNeed>{cli::ProjectNeed::Project});

    answer = util::ok();
    ASSERT_TRUE(h.exec({"db", "migrate"}));
    EXPECT_TRUE(h.ran);
    // A command that needs none is never asked about.
    h.ran = false;
    ASSERT_TRUE(h.exec({"run"}));
    // There are still two lookups, the failed and the successful migrate, and none for run.
    EXPECT_EQ(asked.size(), 2u);
}

TEST(ExecuteTest, ParsesFlagForms) {
    // Each case gives the expected port and template text, force and verbose values, whether
    // template was set, the tags and the positionals.
    struct Case {
        std::vector<std::string> args;
        std::string port, tmpl;
        bool force, verbose, templateChanged;
        std::vector<std::string> tags, positionals;
    } cases[] = {
        {{"run"}, "8787", "", false, true, false, {}, {}},
        {{"run", "-p", "9000"}, "9000", "", false, true, false, {}, {}},
        {{"run", "-p9000"}, "9000", "", false, true, false, {}, {}},
        {{"run", "--port=9001", "app"}, "9001", "", false, true, false, {}, {"app"}},
        {{"run", "--template="}, "8787", "", false, true, true, {}, {}},
        {{"run", "--template", "", "x"}, "8787", "", false, true, true, {}, {"x"}},
        {{"run", "-t", "api", "-f"}, "8787", "api", true, true, true, {}, {}},
        {{"run", "--verbose=false"}, "8787", "", false, false, false, {}, {}},
        {{"run", "--tags", "a,b", "--tags=c"}, "8787", "", false, true, false, {"a", "b", "c"}, {}},
        {{"run", "--", "-p"}, "8787", "", false, true, false, {}, {"-p"}},
        {{"run", "x", "-f"}, "8787", "", true, true, false, {}, {"x"}},
        {{"run", "-fp9000"}, "9000", "", true, true, false, {}, {}},
        {{"run", "-fp", "9000"}, "9000", "", true, true, false, {}, {}},
        {{"run", "-p=9000", "-f=false"}, "9000", "", false, true, false, {}, {}},
        {{"run", "-tapi"}, "8787", "api", false, true, true, {}, {}},
        {{"run", "--port", "0x1F90"}, "0x1F90", "", false, true, false, {}, {}},
        {{"run", "--force=T", "--verbose=0"}, "8787", "", true, false, false, {}, {}},
        {{"run", "--template", "-p"}, "8787", "-p", false, true, true, {}, {}},
        {{"run", "-"}, "8787", "", false, true, false, {}, {"-"}},
        {{"run", "--tags="}, "8787", "", false, true, false, {}, {}},
    };
    // In these cases "--template=" counts as set even though empty, and -fp9000 sets f and gives p
    // the rest. A value-taking flag takes the next word even if it looks like a flag. "--" ends
    // flag parsing, and flags may follow positionals. Tags split on commas and accumulate, while
    // "--tags=" gives an empty list. Port reads back as typed, 0x1F90 included.
    for (auto& c : cases) {
        SCOPED_TRACE(util::join(c.args, " "));
        Harness h;
        auto r = h.exec(c.args);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(h.ran);
        EXPECT_EQ(h.seen.getString("port"), c.port);
        EXPECT_EQ(h.seen.getString("template"), c.tmpl);
        EXPECT_EQ(h.seen.getBool("force"), c.force);
        EXPECT_EQ(h.seen.getBool("verbose"), c.verbose);
        EXPECT_EQ(h.seen.changed("template"), c.templateChanged);
        EXPECT_EQ(h.seen.getStringList("tags"), c.tags);
        EXPECT_EQ(h.seen.args, c.positionals);
    }
}

// Each failure must come back as one error message, with the handler not run and nothing printed.
TEST(ExecuteTest, FailuresAreOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"nope"}, "unknown command \"nope\" for \"tool\""},
        {{"run", "--nope"}, "unknown flag: --nope"},
        {{"run", "-z"}, "unknown shorthand flag: 'z' in -z"},
        {{"run", "--port"}, "flag needs an argument: --port"},
        {{"run", "-p"}, "flag needs an argument: 'p' in -p"},
        {{"run", "--port", "abc"}, "invalid argument \"abc\" for \"-p, --port\": not a number"},
        // An int flag holds a C++ int: a value beyond it is refused, never wrapped.
        {{"run", "-p", "4294975083"}, "invalid argument \"4294975083\" for \"-p, --port\": number out of range"},
        {{"run", "--port=99999999999"}, "invalid argument \"99999999999\" for \"-p, --port\": number out of range"},
        {{"run", "--port="}, "invalid argument \"\" for \"-p, --port\": not a number"},
        {{"run", "-p", " 80"}, "invalid argument \" 80\" for \"-p, --port\": not a number"},
        {{"run", "--force=yes"}, "invalid argument \"yes\" for \"-f, --force\": not true or false"},
        {{"run", "--verbose=on"}, "invalid argument \"on\" for \"--verbose\": not true or false"},
        {{"run", "-fz"}, "unknown shorthand flag: 'z' in -z"},
        {{"run", "-fp"}, "flag needs an argument: 'p' in -p"},
        {{"run", "---x"}, "bad flag syntax: ---x"},
        {{"run", "--=x"}, "bad flag syntax: --=x"},
        {{"run", "--nope=1"}, "unknown flag: --nope"},
        {{"run", "a", "b"}, "accepts at most 1 arg(s), received 2"},
        {{"db", "bogus"}, "unknown command \"bogus\" for \"tool db\""},
        {{"db", "migrate", "extra"}, "unknown command \"extra\" for \"tool db migrate\""},
        // Near misses name what was probably meant.
        {{"rn"}, "unknown command \"rn\" for \"tool\"; did you mean \"run\" or \"db\"?"},
        {{"db", "migrat"}, "unknown command \"migrat\" for \"tool db\"; did you mean \"migrate\"?"},
        {{"Run"}, "unknown command \"Run\" for \"tool\"; did you mean \"run\"?"},
        {{"run", "--prot", "1"}, "unknown flag: --prot; did you mean --port?"},
        {{"run", "--temp=x"}, "unknown flag: --temp; did you mean --template?"},
        {{"get"}, "missing argument <key> (usage: tool get <key> [value])"},
    };
    // Errors name a flag as "-p, --port" when it has a shorthand and "--verbose" otherwise. In a
    // cluster only the failing rest is named, -z from -fz. rn is one insertion from run and two
    // substitutions from db, --prot is one swap from --port, and --temp is a prefix of --template.
    for (auto& c : cases) {
        SCOPED_TRACE(util::join(c.args, " "));
        Harness h;
        StdoutCapture out;
        auto r = h.exec(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_FALSE(h.ran);
        EXPECT_EQ(out.text(), "");
    }
}

TEST(ExecuteTest, HelpListsCommandsAlphabeticallyWithBuiltins) {
    Harness h;
    StdoutCapture out;
    // With no words at all the root prints its help.
    ASSERT_TRUE(h.exec({}));
    std::string text = out.text();
    EXPECT_EQ(text.rfind("A tool that does things.\n\nUsage:\n  tool [command]\n", 0), 0u) << text;
    auto pos = [&](const std::string& s) { return text.find(s); };
    // The built-in completion and help commands are listed among the tree's own, all in
    // alphabetical order, and __complete is not listed.
    EXPECT_LT(pos("  completion "), pos("  db "));
    EXPECT_LT(pos("  db "), pos("  help "));
    EXPECT_LT(pos("  help "), pos("  run "));
    EXPECT_EQ(pos("__complete"), std::string::npos);
    // Setting root->version adds a -v/--version flag.
    EXPECT_NE(pos("  -v, --version   version for tool\n"), std::string::npos);
}

TEST(ExecuteTest, CommandHelpShowsFlagsWithDefaults) {
    Harness h;
    StdoutCapture out;
    ASSERT_TRUE(h.exec({"run", "--help"}));
    EXPECT_FALSE(h.ran);
    // Defaults are shown only when non-empty and not false: 8787 and true appear, while the empty
    // template and false force do not.
    EXPECT_EQ(out.text(),
              "Run something\n\n"
              "Usage:\n  tool run [name] [flags]\n\n"
              "Flags:\n"
              "  -p, --port int          Port to use (default 8787)\n"
              "  -t, --template string   Template name\n"
              "  -f, --force             Overwrite\n"
              "      --tags strings      Tags\n"
              "      --verbose           Talk more (default true)\n"
              "  -h, --help              help for run\n");
}

TEST(ExecuteTest, VersionAndHelpCommand) {
    {
        Harness h;
        StdoutCapture out;
        ASSERT_TRUE(h.exec({"--version"}));
        EXPECT_EQ(out.text(), "tool version 1.0\n");
    }
    {
        Harness h;
        StdoutCapture out;
        // help followed by a command path prints that command's help.
        ASSERT_TRUE(h.exec({"help", "db", "migrate"}));
        std::string text = out.text();
        EXPECT_EQ(text.rfind("Migrate\n\nUsage:\n  tool db migrate [flags]\n", 0), 0u) << text;
    }
    {
        Harness h;
        StdoutCapture out;
        ASSERT_TRUE(h.exec({"db"}));  // a group alone prints its help
        EXPECT_NE(out.text().find("Available Commands:\n  migrate"), std::string::npos);
    }
}

TEST(ExecuteTest, CompletionCandidates) {
    // The words after __complete are the line so far, and candidates for the last word are printed
    // one per line. Nothing is offered for a flag's value or for run's positional, and completion
    // offers shell names.
    struct Case {
        std::vector<std::string> words;
        std::string want;
    } cases[] = {
        {{""}, "completion\ndb\nget\nhelp\nrun\n"},
        {{"r"}, "run\n"},
        {{"db", ""}, "migrate\n"},
        {{"run", "--t"}, "--tags\n--template\n"},
        {{"run", "--port", ""}, ""},
        {{"run", "-fp", ""}, ""},
        {{"run", "--port=1", ""}, ""},
        {{"completion", "z"}, "zsh\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(util::join(c.words, " "));
        Harness h;
        StdoutCapture out;
        // This calls the hidden __complete command with the words as its arguments.
        std::vector<std::string> args{"__complete"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        ASSERT_TRUE(h.exec(args));
        EXPECT_EQ(out.text(), c.want);
    }
}

// parseGoInt follows Go's base-0 ParseInt. 0x, 0o and 0b pick the base and a leading 0 means
// octal, so 017 is 15 and 08 is invalid. Underscores are allowed only between digits, bits sets
// the range, and errors use strconv's wording.
TEST(GoValuesTest, IntegersReadAsStrconvDoes) {
    struct Case {
        const char* text;
        int bits;
        std::int64_t want;
        const char* error;  // empty when the text is accepted
    } cases[] = {
        {"8787", 32, 8787, ""},
        {"+12", 32, 12, ""},
        {"-12", 32, -12, ""},
        {"0x1f", 32, 31, ""},
        {"0o17", 32, 15, ""},
        {"017", 32, 15, ""},
        {"0b101", 32, 5, ""},
        {"1_000", 32, 1000, ""},
        {"0x_1F", 32, 31, ""},
        {"0", 32, 0, ""},
        {"2147483647", 32, 2147483647, ""},
        {"-2147483648", 32, -2147483648LL, ""},
        {"9223372036854775807", 64, INT64_MAX, ""},
        {"-9223372036854775808", 64, INT64_MIN, ""},
        {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
        {"-2147483649", 32, 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
        {"9223372036854775808", 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        {"99999999999999999999x", 64, 0, "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
        {"", 32, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
        {"-", 32, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
        {"0x", 32, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
        {"08", 32, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
        {"1__0", 32, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
        {"_1", 32, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
        {"1_", 32, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
        {"12 ", 32, 0, "strconv.ParseInt: parsing \"12 \": invalid syntax"},
    };
    // For 99999999999999999999x the range error is reported, not the syntax error of the trailing
    // x.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = cli::parseGoInt(c.text, c.bits);
        // An empty error string marks a case that must parse.
        if (*c.error == '\0') {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(GoValuesTest, BooleansReadAsStrconvDoes) {
    // Only these six spellings mean true and these six false; any other mix of case or surrounding
    // space is invalid syntax.
    for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(cli::parseGoBool(yes), true) << yes;
    for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(cli::parseGoBool(no), false) << no;
    for (const char* bad : {"", "yes", "tRUE", " true"}) {
        auto got = cli::parseGoBool(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(), "strconv.ParseBool: parsing " + util::quote(bad) + ": invalid syntax");
    }
}

}  // namespace

namespace cli {
namespace {

// Only the bare version request skips the command tree; anything more is
// parsed by it (a flag after, an unknown word, a subcommand).
TEST(VersionRequest, OnlyTheBareRootFlag) {
    // argv[0] is part of the input, and only exactly one further word, --version or -v, counts.
    EXPECT_TRUE(asksOnlyForVersion({"oakhollow", "--version"}));
    EXPECT_TRUE(asksOnlyForVersion({"oakhollow", "-v"}));
    EXPECT_FALSE(asksOnlyForVersion({"oakhollow"}));
    EXPECT_FALSE(asksOnlyForVersion({"oakhollow", "--version", "--no-ai"}));
    EXPECT_FALSE(asksOnlyForVersion({"oakhollow", "dev", "-v"}));
    EXPECT_FALSE(asksOnlyForVersion({"oakhollow", "--versions"}));
}

}  // namespace
}  // namespace cli
