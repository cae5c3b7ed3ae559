#pragma once
// The command layer: commands declare their texts, flags, argument rule and
// handler; the layer finds the command, parses its flags with the grammar and
// messages of Go's pflag, prints help, checks argument counts with the usual
// texts and returns every failure as one Error. It knows no command of its
// own beyond help and completion.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace cli {

using util::Error;
using util::Result;

enum class FlagType { String, Int, Bool, StringList };

/// Whether a command works on a project: such a command runs from the
/// project's root, found before its handler starts, and fails before doing
/// anything when there is none.
enum class ProjectNeed {
    None,
    Project,            ///< needs an oakhollow.toml here or in a parent
    ProjectOrWrangler,  ///< as Project, but a wrangler.toml here will do
};

/// Finds the project for a command that needs one and makes its root the
/// working directory; the error is the command's error.
using ProjectLocator = std::function<Result<void>(ProjectNeed)>;

struct Flag {
    std::string name;    ///< long name without dashes, e.g. "port"
    char shortName = 0;  ///< one-letter form, 0 for none
    FlagType type = FlagType::String;
    std::string defaultValue;  ///< text form of the default ("8787", "false", "a,b")
    std::string help;
    bool hidden = false;
};

/// How many positional arguments a command accepts.
struct ArgRule {
    enum class Kind { Any, None, Exact, Max, Range, Min } kind = Kind::Any;
    int a = 0;
    int b = 0;
    static ArgRule any() { return {}; }
    /// No arguments at all: an extra word reads as an unknown command.
    static ArgRule none() { return {Kind::None, 0, 0}; }
    static ArgRule exact(int n) { return {Kind::Exact, n, 0}; }
    static ArgRule atMost(int n) { return {Kind::Max, n, 0}; }
    static ArgRule between(int lo, int hi) { return {Kind::Range, lo, hi}; }
    static ArgRule atLeast(int n) { return {Kind::Min, n, 0}; }
    /// Empty on success, else "accepts 1 arg(s), received 2" and friends. With
    /// the command's use line ("new <name>"), a missing argument is named:
    /// "missing argument <name> (usage: oakhollow db migrate new <name>)".
    std::string check(const std::vector<std::string>& args, const std::string& commandPath,
                      const std::string& use = "") const;
};

class Command;

/// What a handler sees: the positional arguments and the parsed flags.
class Context {
public:
    std::vector<std::string> args;
    /// The full argument list of the process, program path first.
    std::vector<std::string> processArgs;
    const Command* command = nullptr;

    std::string getString(const std::string& flag) const;
    /// An Int flag's value; values that do not fit an int were refused when parsed.
    int getInt(const std::string& flag) const;
    bool getBool(const std::string& flag) const;
    std::vector<std::string> getStringList(const std::string& flag) const;
    /// True when the flag was given on the command line (even as "--x=").
    bool changed(const std::string& flag) const;

    // Filled by the parser.
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, bool> setOnCommandLine;
};

using Handler = std::function<Result<void>(Context&)>;

class Command {
public:
    /// First word of use is the command's name: "init [project-name]".
    std::string use;
    std::string shortHelp;
    std::string longHelp;
    std::vector<std::string> aliases;
    std::string example;
    ArgRule args = ArgRule::any();
    std::vector<Flag> flags;
    /// Flags that every subcommand accepts too.
    std::vector<Flag> persistentFlags;
    Handler run;  ///< empty: the command only groups subcommands and prints help
    bool hidden = false;
    /// Every word after the command, dashes included, goes to args untouched.
    bool disableFlagParsing = false;
    /// Text of --version on the root; empty for none.
    std::string version;
    /// Set on the command or on a group above it (a group's need covers
    /// every subcommand).
    ProjectNeed needsProject = ProjectNeed::None;
    /// On the root: how a command that needs a project finds it.
    ProjectLocator locateProject;

    Command& addCommand(std::unique_ptr<Command> sub);
    const std::vector<std::unique_ptr<Command>>& commands() const { return m_subs; }
    const Command* parent() const { return m_parent; }
    std::string name() const;
    /// "oakhollow db migrate" for nested commands.
    std::string commandPath() const;
    const Command* findSub(const std::string& nameOrAlias) const;

    /// Help text as printed by --help, help and a bare group command.
    std::string helpText() const;
    /// The usage block alone.
    std::string usageText() const;

private:
    std::vector<std::unique_ptr<Command>> m_subs;
    Command* m_parent = nullptr;
};

/// Convenience for building a command in one expression.
std::unique_ptr<Command> makeCommand(std::string use, std::string shortHelp, std::string longHelp = "");

/// Parses argv (program path first) against root and runs the chosen handler.
/// Help, --version and completion print to standard output and succeed;
/// every parse, argument or handler failure comes back as the Error.
Result<void> execute(Command& root, const std::vector<std::string>& argv);

/// The value of a Bool flag as the parser read it in the last execute, for
/// code that runs after the command (the failure path): nullopt when the
/// command line was not parsed that far or the flag is not a Bool flag of
/// the command. One grammar: nothing re-reads the process arguments.
std::optional<bool> parsedBoolFlag(const std::string& flag);

/// True when argv asks the root for its version and nothing else
/// ("prog --version", "prog -v"): a caller answers it with printVersion
/// before building the command tree, which that answer does not need.
bool asksOnlyForVersion(const std::vector<std::string>& argv);

/// Prints "<root> version <version>", the answer to the root's --version.
void printVersion(const std::string& rootName, const std::string& version);

/// Optimal string alignment distance between a and b (insertions, deletions,
/// substitutions and swaps of neighbours count one each).
std::size_t editDistance(const std::string& a, const std::string& b);

/// The candidates a mistyped word most likely meant: within two edits, or
/// starting with the word (case ignored), nearest first.
std::vector<std::string> suggestionsFor(const std::string& typed, const std::vector<std::string>& candidates);

/// True when token is one of cmd's flags (its own, inherited or built in)
/// written without its value, so the next word is that value.
bool valueFollows(const Command& cmd, const std::string& token);

}  // namespace cli
