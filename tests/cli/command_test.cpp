#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {

using cli::ArgRule;
using cli::Command;
using cli::Context;
using cli::Flag;
using cli::FlagType;

// Captures std::cout for the lifetime of the object.
class CoutCapture {
public:
    CoutCapture() : m_old(std::cout.rdbuf(m_buf.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(m_old); }
    std::string text() const { return m_buf.str(); }

private:
    std::stringstream m_buf;
    std::streambuf* m_old;
};

struct Harness {
    std::unique_ptr<Command> root;
    Context seen;
    bool ran = false;

    Harness() {
        root = cli::makeCommand("tool", "A tool", "A tool that does things.");
        root->version = "1.0";
        auto run = cli::makeCommand("run [name]", "Run something");
        run->flags = {
            {"port", 'p', FlagType::Int, "8787", "Port to use"},
            {"template", 't', FlagType::String, "", "Template name"},
            {"force", 'f', FlagType::Bool, "false", "Overwrite"},
            {"tags", 0, FlagType::StringList, "", "Tags"},
            {"verbose", 0, FlagType::Bool, "true", "Talk more"},
        };
        run->args = ArgRule::atMost(1);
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
    }

    util::Result<void> exec(std::vector<std::string> args) {
        args.insert(args.begin(), "tool");
        return cli::execute(*root, args);
    }
};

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
        EXPECT_EQ(c.rule.check(args, "tool x"), c.want);
    }
}

TEST(ExecuteTest, ParsesFlagForms) {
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
    };
    for (auto& c : cases) {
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
        {{"run", "--port", "abc"},
         "invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {{"run", "a", "b"}, "accepts at most 1 arg(s), received 2"},
        {{"db", "bogus"}, "unknown command \"bogus\" for \"tool db\""},
        {{"db", "migrate", "extra"}, "unknown command \"extra\" for \"tool db migrate\""},
    };
    for (auto& c : cases) {
        Harness h;
        CoutCapture out;
        auto r = h.exec(c.args);
        ASSERT_FALSE(r) << c.args[0];
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_FALSE(h.ran);
        EXPECT_EQ(out.text(), "");
    }
}

TEST(ExecuteTest, HelpListsCommandsAlphabeticallyWithBuiltins) {
    Harness h;
    CoutCapture out;
    ASSERT_TRUE(h.exec({}));
    std::string text = out.text();
    EXPECT_EQ(text.rfind("A tool that does things.\n\nUsage:\n  tool [command]\n", 0), 0u) << text;
    auto pos = [&](const std::string& s) { return text.find(s); };
    EXPECT_LT(pos("  completion "), pos("  db "));
    EXPECT_LT(pos("  db "), pos("  help "));
    EXPECT_LT(pos("  help "), pos("  run "));
    EXPECT_EQ(pos("__complete"), std::string::npos);
    EXPECT_NE(pos("  -v, --version   version for tool\n"), std::string::npos);
}

TEST(ExecuteTest, CommandHelpShowsFlagsWithDefaults) {
    Harness h;
    CoutCapture out;
    ASSERT_TRUE(h.exec({"run", "--help"}));
    EXPECT_FALSE(h.ran);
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
        CoutCapture out;
        ASSERT_TRUE(h.exec({"--version"}));
        EXPECT_EQ(out.text(), "tool version 1.0\n");
    }
    {
        Harness h;
        CoutCapture out;
        ASSERT_TRUE(h.exec({"help", "db", "migrate"}));
        EXPECT_EQ(out.text().rfind("Migrate\n\nUsage:\n  tool db migrate [flags]\n", 0), 0u) << out.text();
    }
    {
        Harness h;
        CoutCapture out;
        ASSERT_TRUE(h.exec({"db"}));  // a group alone prints its help
        EXPECT_NE(out.text().find("Available Commands:\n  migrate"), std::string::npos);
    }
}

TEST(ExecuteTest, CompletionCandidates) {
    struct Case {
        std::vector<std::string> words;
        std::string want;
    } cases[] = {
        {{""}, "completion\ndb\nhelp\nrun\n"},
        {{"r"}, "run\n"},
        {{"db", ""}, "migrate\n"},
        {{"run", "--t"}, "--tags\n--template\n"},
        {{"run", "--port", ""}, ""},
        {{"completion", "z"}, "zsh\n"},
    };
    for (auto& c : cases) {
        Harness h;
        CoutCapture out;
        std::vector<std::string> args{"__complete"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        ASSERT_TRUE(h.exec(args));
        EXPECT_EQ(out.text(), c.want);
    }
}

}  // namespace
