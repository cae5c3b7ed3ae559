/*
 * Implements a command tree with flag parsing, help output and typo suggestions. execute drives
 * one run: it adds the built-in help and completion commands, resolves the subcommand path, and
 * parses the leaf's flags and positionals into a Context. It then handles --help and --version,
 * checks the argument rule, enters the project if needed and calls the handler. readFlag is the
 * single flag grammar that resolve, parseLeaf and valueFollows share; it either stores values or
 * only measures how many words a flag uses. The last parsed Context is kept in a static so code
 * running after the handler can read its bool flags.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "cli/completion.hpp"
#include "cli/values.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace cli {

using util::fail;
using util::format;
using util::quote;

// ---------------------------------------------------------------------------
// Argument rules

namespace {

// The argument names of a use line: "new <name> [dir]" gives <name>, [dir].
std::vector<std::string> argumentNames(const std::string& use) {
    std::vector<std::string> names;
    auto words = util::split(use, " ");
    // Word 0 is the command's own name. Only later words that open with < or [ and are longer than
    // two characters count, so "<>" or a plain word is ignored.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() > 2 && (w.front() == '<' || w.front() == '[')) names.push_back(w);
    }
    return names;
}

}  // namespace

std::string ArgRule::check(const std::vector<std::string>& args, const std::string& commandPath,
                           const std::string& use) const {
    int n = static_cast<int>(args.size());
    // Only Exact, Range and Min impose a lower bound a. Max, Any and None need nothing, so they
    // never reach the missing-argument message.
    int needed = 0;
    switch (kind) {
        case Kind::Exact:
        case Kind::Range:
        case Kind::Min: needed = a; break;
        default: break;
    }
    if (n < needed) {
        // Say which argument is missing rather than how many were counted.
        auto names = argumentNames(use);
        // A named message needs a name for the first missing position; when the use line names too
        // few arguments, the counted message below is used instead. Example: commandPath "app
        // new", use "new <name> [dir]", Exact 2, args {"x"} gives "missing argument <dir> (usage:
        // app new <name> [dir])".
        if (static_cast<std::size_t>(n) < names.size()) {
            std::string usage = commandPath;
            for (auto& name : names) usage += " " + name;
            std::string name = names[static_cast<std::size_t>(n)];
            // The brackets of an optional name are rewritten to angle brackets, because the rule
            // has just found that argument required.
            if (name.front() == '[') name = "<" + name.substr(1, name.size() - 2) + ">";
            return "missing argument " + name + " (usage: " + usage + ")";
        }
    }
    switch (kind) {
        case Kind::Any: return "";
        case Kind::None:
            // When no arguments are allowed, a stray word is reported as an unknown command, in
            // the wording unknownCommand uses but without suggestions.
            return n > 0 ? format("unknown command %s for %s", quote(args[0]).c_str(), quote(commandPath).c_str()) : "";
        case Kind::Exact: return n != a ? format("accepts %d arg(s), received %d", a, n) : "";
        case Kind::Max: return n > a ? format("accepts at most %d arg(s), received %d", a, n) : "";
        case Kind::Range:
            return (n < a || n > b) ? format("accepts between %d and %d arg(s), received %d", a, b, n) : "";
        case Kind::Min: return n < a ? format("requires at least %d arg(s), only received %d", a, n) : "";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "";
}

// ---------------------------------------------------------------------------
// Suggestions

std::size_t editDistance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // Computes the optimal-string-alignment distance. Insertions, deletions, substitutions and
    // swaps of two adjacent characters each cost 1, so "dpeloy" to "deploy" is 1, not 2. The whole
    // (n+1) by (m+1) table is kept because the swap step reads two rows back.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For an adjacent transposition the last two characters of each prefix are crossed, so
            // the cost is the entry two rows and two columns back, plus one.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

std::vector<std::string> suggestionsFor(const std::string& typed, const std::vector<std::string>& candidates) {
    // Candidates within distance 2, or that start with the typed text, are kept. A prefix match
    // ranks as distance 0, so "dep" lists "deploy" ahead of "dev" at distance 1.
    constexpr std::size_t kMaxDistance = 2;
    const std::string lowered = util::toLower(typed);
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const std::string& c : candidates) {
        const std::size_t distance = editDistance(lowered, util::toLower(c));
        // An empty typed string is never a prefix match, so it only matches candidates of two
        // characters or fewer.
        const bool prefix = !lowered.empty() && util::startsWith(util::toLower(c), lowered);
        if (distance <= kMaxDistance || prefix) found.emplace_back(prefix ? 0 : distance, c);
    }
    // stable_sort keeps the candidates' own order among equal distances. A name listed twice is
    // dropped after sorting, and the best-ranked copy is kept.
    std::stable_sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (auto& f : found) {
        if (std::find(out.begin(), out.end(), f.second) == out.end()) out.push_back(f.second);
    }
    return out;
}

namespace {

// "; did you mean "dev"?" or "; did you mean "dev" or "deploy"?", else empty.
std::string didYouMean(const std::vector<std::string>& suggestions) {
    if (suggestions.empty()) return "";
    std::string out = "; did you mean " + quote(suggestions[0]);
    if (suggestions.size() > 1) out += " or " + quote(suggestions[1]);
    return out + "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

namespace {
const Flag* findFlagDef(const Command* cmd, const std::string& name);

// A StringList default is split on commas, as given values are in getStringList. An empty default
// yields no items rather than one empty item.
std::vector<std::string> defaultValues(const Flag& f) {
    if (f.type == FlagType::StringList) {
        if (f.defaultValue.empty()) return {};
        return util::split(f.defaultValue, ",");
    }
    return {f.defaultValue};
}
}  // namespace

std::string Context::getString(const std::string& flag) const {
    auto it = values.find(flag);
    // When a flag is repeated the last occurrence wins. A flag never given falls back to its
    // definition's default, and an undefined name reads as empty.
    if (it != values.end() && !it->second.empty()) return it->second.back();
    if (const Flag* f = findFlagDef(command, flag)) return f->defaultValue;
    return "";
}

int Context::getInt(const std::string& flag) const {
    // Values given on the command line were checked when they were read;
    // only an empty or broken default reads as 0.
    auto parsed = parseGoInt(getString(flag), sizeof(int) * 8);
    // parseGoInt is bounded to sizeof(int)*8 bits, so the cast cannot narrow a value that parsed.
    return parsed ? static_cast<int>(*parsed) : 0;
}

bool Context::getBool(const std::string& flag) const {
    auto parsed = parseGoBool(getString(flag));
    // An empty or unparsable value, including an unset flag with no definition, reads as false.
    return parsed && *parsed;
}

std::vector<std::string> Context::getStringList(const std::string& flag) const {
    auto it = values.find(flag);
    if (it == values.end() || it->second.empty()) {
        const Flag* f = findFlagDef(command, flag);
        return f ? defaultValues(*f) : std::vector<std::string>{};
    }
    std::vector<std::string> out;
    // Each occurrence is split on commas and the pieces are concatenated, so "--tag a,b --tag c"
    // yields a, b, c. An empty occurrence adds nothing.
    for (auto& v : it->second) {
        if (v.empty()) continue;
        for (auto& piece : util::split(v, ",")) out.push_back(piece);
    }
    return out;
}

bool Context::changed(const std::string& flag) const {
    auto it = setOnCommandLine.find(flag);
    // Only setFlag marks a flag, so a value that came from a default never counts as changed.
    return it != setOnCommandLine.end() && it->second;
}

// ---------------------------------------------------------------------------
// Command tree

Command& Command::addCommand(std::unique_ptr<Command> sub) {
    // The tree owns each subcommand through unique_ptr, so the returned reference stays valid as
    // more subcommands are added. commandPath and the inherited flags walk this parent link.
    sub->m_parent = this;
    m_subs.push_back(std::move(sub));
    return *m_subs.back();
}

std::string Command::name() const {
    auto sp = use.find(' ');
    // The name is the first space-separated word of use, e.g. "new" from "new <name> [dir]".
    return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::commandPath() const {
    return m_parent ? m_parent->commandPath() + " " + name() : name();
}

const Command* Command::findSub(const std::string& nameOrAlias) const {
    // Subcommands are tried in the order they were added, name before aliases within each, so the
    // first match wins when two share a word.
    for (auto& sub : m_subs) {
        if (sub->name() == nameOrAlias) return sub.get();
        for (auto& alias : sub->aliases) {
            if (alias == nameOrAlias) return sub.get();
        }
    }
    return nullptr;
}

std::unique_ptr<Command> makeCommand(std::string use, std::string shortHelp, std::string longHelp) {
    auto cmd = std::make_unique<Command>();
    cmd->use = std::move(use);
    cmd->shortHelp = std::move(shortHelp);
    cmd->longHelp = std::move(longHelp);
    return cmd;
}

namespace {

Flag helpFlag(const Command& cmd) {
    return Flag{"help", 'h', FlagType::Bool, "false", "help for " + cmd.name()};
}
Flag versionFlag(const Command& cmd) {
    return Flag{"version", 'v', FlagType::Bool, "false", "version for " + cmd.name()};
}

// Local flags first (with help and version), then persistent flags of this
// command and its ancestors.
std::vector<Flag> localFlags(const Command& cmd) {
    std::vector<Flag> out = cmd.flags;
    for (auto& f : cmd.persistentFlags) out.push_back(f);
    out.push_back(helpFlag(cmd));
    // --version is offered only on the root, and only when a version string is set.
    if (!cmd.parent() && !cmd.version.empty()) out.push_back(versionFlag(cmd));
    return out;
}

std::vector<Flag> inheritedFlags(const Command& cmd) {
    std::vector<Flag> out;
    // Ancestors are walked nearest first. In allFlags this puts the command's own flags first,
    // then its closest ancestor's, ahead of a same-named flag further up.
    for (const Command* p = cmd.parent(); p; p = p->parent()) {
        for (auto& f : p->persistentFlags) out.push_back(f);
    }
    return out;
}

std::vector<Flag> allFlags(const Command& cmd) {
    auto out = localFlags(cmd);
    for (auto& f : inheritedFlags(cmd)) out.push_back(f);
    return out;
}

const Flag* findFlagDef(const Command* cmd, const std::string& name) {
    if (!cmd) return nullptr;
    // On the command itself both local and persistent flags match; on ancestors only persistent
    // flags do. help and version are in neither list, so they have no definition here.
    for (const Command* c = cmd; c; c = c->parent()) {
        for (auto& f : c->flags) {
            if (f.name == name && c == cmd) return &f;
        }
        for (auto& f : c->persistentFlags) {
            if (f.name == name) return &f;
        }
    }
    return nullptr;
}

std::string typeName(FlagType t) {
    switch (t) {
        case FlagType::String: return "string";
        case FlagType::Int: return "int";
        // Bool flags show no type word, as they take no separate value.
        case FlagType::Bool: return "";
        case FlagType::StringList: return "strings";
    }
    return "";
}

std::string defaultNote(const Flag& f) {
    // Defaults that say nothing (empty, 0, false) are left out of the help line.
    switch (f.type) {
        case FlagType::String: return f.defaultValue.empty() ? "" : " (default " + quote(f.defaultValue) + ")";
        case FlagType::Int:
            return (f.defaultValue.empty() || f.defaultValue == "0") ? "" : " (default " + f.defaultValue + ")";
        case FlagType::Bool: return f.defaultValue == "true" ? " (default true)" : "";
        case FlagType::StringList: return f.defaultValue.empty() ? "" : " (default [" + f.defaultValue + "])";
    }
    return "";
}

std::string flagUsages(const std::vector<Flag>& flags) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (auto& f : flags) {
        if (f.hidden) continue;
        // The six spaces line "--name" up with the long names of rows that have a shorthand, whose
        // prefix "  -h, " is also six characters.
        std::string left = f.shortName ? std::string("  -") + f.shortName + ", --" + f.name : "      --" + f.name;
        std::string t = typeName(f.type);
        if (!t.empty()) left += " " + t;
        width = std::max(width, left.size());
        rows.emplace_back(left, f.help + defaultNote(f));
    }
    std::string out;
    for (auto& [left, right] : rows) {
        // Every help column starts three spaces after the widest left column.
        out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
    }
    return out;
}

bool isAvailable(const Command& c) {
    return !c.hidden;
}

}  // namespace

std::string Command::usageText() const {
    std::string out = "Usage:\n";
    // Hidden subcommands are not listed and do not make the command count as having subcommands.
    bool hasSubs = std::any_of(m_subs.begin(), m_subs.end(), [](auto& s) { return isAvailable(*s); });
    if (run) {
        // The usage line is the parent's path plus the full use string, so argument names such as
        // <name> appear in it.
        std::string line = m_parent ? m_parent->commandPath() + " " + use : use;
        line += " [flags]";
        out += "  " + line + "\n";
    }
    if (hasSubs) out += "  " + commandPath() + " [command]\n";
    if (!aliases.empty()) out += "\nAliases:\n  " + name() + ", " + util::join(aliases, ", ") + "\n";
    if (!example.empty()) out += "\nExamples:\n" + example + "\n";
    if (hasSubs) {
        std::vector<const Command*> subs;
        // Names are padded to at least 11 characters, or to the length of the longest visible
        // name.
        std::size_t pad = 11;
        for (auto& s : m_subs) {
            if (!isAvailable(*s)) continue;
            subs.push_back(s.get());
            pad = std::max(pad, s->name().size());
        }
        // The list is alphabetical, whatever order the subcommands were added in.
        std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
        out += "\nAvailable Commands:\n";
        for (auto* s : subs) {
            out += "  " + s->name() + std::string(pad - s->name().size(), ' ') + " " + s->shortHelp + "\n";
        }
    }
    out += "\nFlags:\n" + flagUsages(localFlags(*this));
    auto inherited = inheritedFlags(*this);
    if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagUsages(inherited);
    if (hasSubs) out += "\nUse \"" + commandPath() + " [command] --help\" for more information about a command.\n";
    return out;
}

std::string Command::helpText() const {
    // longHelp replaces shortHelp when present. A blank description leaves only the usage text.
    std::string desc = util::trim(longHelp.empty() ? shortHelp : longHelp);
    std::string out;
    if (!desc.empty()) out += desc + "\n\n";
    return out + usageText();
}

// ---------------------------------------------------------------------------
// Parsing: the one grammar of flags. readFlag is the only code that decides
// what a flag token means and how many words it uses; resolve, the leaf
// parser and completion all ask it.

namespace {

const Flag* flagByLong(const std::vector<Flag>& flags, std::string_view name) {
    for (auto& f : flags) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

const Flag* flagByShort(const std::vector<Flag>& flags, char c) {
    for (auto& f : flags) {
        if (f.shortName == c) return &f;
    }
    return nullptr;
}

std::string flagDisplay(const Flag& f) {
    return f.shortName ? std::string("-") + f.shortName + ", --" + f.name : "--" + f.name;
}

// Stores one occurrence of a flag after checking its value against the
// flag's type; the message of a bad value names the value and the flag.
Result<void> setFlag(Context& ctx, const Flag& f, const std::string& value) {
    std::string stored = value;
    std::string cause;
    if (f.type == FlagType::Int) {
        // The parser's own wording names its internals; users need to know
        // what kind of value is wanted.
        if (auto parsed = parseGoInt(value, sizeof(int) * 8); !parsed) {
            cause =
                util::endsWith(parsed.error().message(), "value out of range") ? "number out of range" : "not a number";
        }
    } else if (f.type == FlagType::Bool) {
        auto parsed = parseGoBool(value);
        if (parsed) {
            // Bool values are normalised to "true" or "false" before storing, so getBool and
            // getString see one spelling whatever form was typed.
            stored = *parsed ? "true" : "false";
        } else {
            cause = "not true or false";
        }
    }
    if (!cause.empty()) {
        return fail(format("invalid argument %s for %s: %s", quote(value).c_str(), quote(flagDisplay(f)).c_str(),
                           cause.c_str()));
    }
    // Each occurrence is appended rather than replaced; getString reads the last one and
    // getStringList reads them all.
    ctx.values[f.name].push_back(std::move(stored));
    ctx.setOnCommandLine[f.name] = true;
    return util::ok();
}

// Reads the flag token args[i] with its value or values: "--name",
// "--name=value", "--name value", "-n", "-nvalue", "-n=value", "-n value" and
// bool clusters such as "-fv". Returns the index of the first word it did not
// use. With a context the values are checked and stored; without one the
// call only measures (resolving the command path, completion).
Result<std::size_t> readFlag(const std::vector<Flag>& flags, const std::vector<std::string>& args, std::size_t i,
                             Context* into) {
    const std::string& token = args[i];
    std::size_t next = i + 1;
    // apply is the only place values are stored. A measuring call (into null) still runs every
    // syntax and name check but never checks a value against the flag's type.
    auto apply = [into](const Flag& f, const std::string& value) -> Result<void> {
        return into ? setFlag(*into, f, value) : util::ok();
    };

    if (util::startsWith(token, "--")) {
        std::string name = token.substr(2);
        // "---x" and "--=x" are rejected before lookup. "--" alone never gets here, because every
        // caller first requires isFlagToken.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + token);
        auto eq = name.find('=');
        const Flag* f = flagByLong(flags, std::string_view(name).substr(0, eq));
        if (!f) {
            const std::string typed = name.substr(0, eq);
            std::vector<std::string> names;
            for (auto& known : flags) {
                if (!known.hidden) names.push_back(known.name);
            }
            auto near = suggestionsFor(typed, names);
            std::string hint;
            // Only the nearest name among the visible flags is suggested.
            if (!near.empty()) hint = "; did you mean --" + near[0] + "?";
            return fail("unknown flag: --" + typed + hint);
        }
        std::string value;
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
        } else if (f->type == FlagType::Bool) {
            value = "true";
        } else if (next < args.size()) {
            // A non-bool flag takes the next word even when it starts with '-', so "--name -x"
            // sets name to "-x".
            value = args[next++];
        } else {
            return fail("flag needs an argument: " + token);
        }
        if (auto set = apply(*f, value); !set) return fail(set.error());
        return next;
    }

    // Each letter is a flag; the first one that takes a value ends the
    // cluster. Messages quote the rest of the cluster from that letter on.
    std::string shorthands = token.substr(1);
    while (!shorthands.empty()) {
        char c = shorthands[0];
        const Flag* f = flagByShort(flags, c);
        if (!f) return fail(format("unknown shorthand flag: '%c' in -%s", c, shorthands.c_str()));
        std::string value;
        // "-n=value" needs at least one character after '='. The '=' form ends the cluster
        // whatever the flag's type.
        if (shorthands.size() > 2 && shorthands[1] == '=') {
            value = shorthands.substr(2);
            shorthands.clear();
        } else if (f->type == FlagType::Bool) {
            value = "true";
            shorthands.erase(0, 1);
        } else if (shorthands.size() > 1) {
            // A value-taking letter uses the rest of the cluster as its value. With v a bool and o
            // a string flag, "-ofile" gives o "file", and "-vofile" sets v and then gives o
            // "file".
            value = shorthands.substr(1);
            shorthands.clear();
        } else if (next < args.size()) {
            value = args[next++];
            shorthands.clear();
        } else {
            return fail(format("flag needs an argument: '%c' in -%s", c, shorthands.c_str()));
        }
        if (auto set = apply(*f, value); !set) return fail(set.error());
    }
    // next is i+1 unless a value came from the following word, in which case it is i+2.
    return next;
}

bool isFlagToken(const std::string& token) {
    // A lone "-" counts as a positional word, and "--" marks the end of flags.
    return token.size() > 1 && token[0] == '-' && token != "--";
}

std::vector<std::string> subcommandNames(const Command& cmd) {
    std::vector<std::string> names;
    for (auto& sub : cmd.commands()) {
        if (sub->hidden) continue;
        names.push_back(sub->name());
    }
    return names;
}

util::Error unknownCommand(const Command& cmd, const std::string& token) {
    return util::Error(format("unknown command %s for %s", quote(token).c_str(), quote(cmd.commandPath()).c_str()) +
                       didYouMean(suggestionsFor(token, subcommandNames(cmd))));
}

struct Resolved {
    Command* cmd = nullptr;
    std::vector<std::string> rest;  // flags and positionals for the leaf
};

Result<Resolved> resolve(Command& root, const std::vector<std::string>& args) {
    Resolved r;
    r.cmd = &root;
    bool searching = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        // From a command that parses its own flags, or from "--" on, every remaining word passes
        // through untouched. The "--" itself is kept for parseLeaf to handle.
        if (r.cmd->disableFlagParsing || token == "--") {
            r.rest.insert(r.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (isFlagToken(token)) {
            // A flag the command does not know is reported by the leaf
            // parser; here it only has to be stepped over.
            auto end = readFlag(allFlags(*r.cmd), args, i, nullptr);
            // Flags are measured against the command resolved so far, so a flag before a
            // subcommand name is read with the outer command's flags and later reparsed against
            // the leaf's. A flag that fails to read uses only its own token.
            std::size_t stop = end ? *end : i + 1;
            r.rest.insert(r.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.begin() + static_cast<std::ptrdiff_t>(stop));
            i = stop - 1;
            continue;
        }
        // After the first positional word searching stops, and later words are never matched
        // against subcommands. An unmatched word becomes the first argument of a command that has
        // a handler; a command without one reports it as unknown.
        if (searching && !r.cmd->commands().empty()) {
            if (const Command* sub = r.cmd->findSub(token)) {
                // findSub returns a const pointer while Resolved holds a mutable one; every
                // command reached here descends from the non-const root.
                r.cmd = const_cast<Command*>(sub);
                continue;
            }
            if (!r.cmd->run) return fail(unknownCommand(*r.cmd, token));
        }
        searching = false;
        r.rest.push_back(token);
    }
    return r;
}

Result<Context> parseLeaf(Command& cmd, const std::vector<std::string>& rest) {
    auto flags = allFlags(cmd);
    Context ctx;
    ctx.command = &cmd;
    for (std::size_t i = 0; i < rest.size();) {
        const std::string& token = rest[i];
        if (token == "--") {
            // Everything after "--" is positional, even words that look like flags. The "--"
            // itself is dropped.
            ctx.args.insert(ctx.args.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
            break;
        }
        if (!isFlagToken(token)) {
            ctx.args.push_back(token);
            ++i;
            continue;
        }
        // readFlag moves i past any value word it used, so flag values are never taken as
        // positionals.
        auto next = readFlag(flags, rest, i, &ctx);
        if (!next) return fail(next.error());
        i = *next;
    }
    return ctx;
}

void ensureBuiltins(Command& root) {
    // Builtins are added once per root. A root that already has a help subcommand, including one
    // added by an earlier execute, is left as it is.
    if (root.findSub("help")) return;
    auto help = makeCommand("help [command]", "Help about any command",
                            "Help provides help for any command in the application.\n"
                            "Simply type " +
                                root.name() + " help [path to command] for full details.");
    // The handler keeps the root by pointer, so the root must outlive every execute that may run
    // it.
    Command* rootPtr = &root;
    help->run = [rootPtr](Context& ctx) -> Result<void> {
        const Command* target = rootPtr;
        for (auto& word : ctx.args) {
            const Command* next = target->findSub(word);
            if (!next) {
                // An unknown topic prints a message and the root usage but still succeeds, so
                // "help nosuch" returns no error.
                util::say("Unknown help topic " + quote(util::join(ctx.args, " ")) + "\n" + rootPtr->usageText());
                return util::ok();
            }
            target = next;
        }
        util::say(target->helpText());
        return util::ok();
    };
    root.addCommand(NewCompletionCommand(root));
    root.addCommand(std::move(help));
    root.addCommand(NewCompleteRequestCommand(root));
}

// A command that needs a project runs from its root; without one it fails
// here, before its handler has printed or written anything.
Result<void> enterProject(const Command& root, const Command& cmd) {
    ProjectNeed need = ProjectNeed::None;
    // The nearest command on the path up to the root that states a need decides; a command stating
    // None defers to its parent.
    for (const Command* c = &cmd; c && need == ProjectNeed::None; c = c->parent()) need = c->needsProject;
    // When the root has no locateProject hook, no project is required.
    if (need == ProjectNeed::None || !root.locateProject) return util::ok();
    return root.locateProject(need);
}

}  // namespace

namespace {
// The flags of the command line the last execute parsed, for the failure
// path that runs after the handler.
std::optional<Context>& lastParsed() {
    static std::optional<Context> parsed;
    return parsed;
}
}  // namespace

std::optional<bool> parsedBoolFlag(const std::string& flag) {
    const auto& parsed = lastParsed();
    // Returns nullopt when the last execute did not get through parseLeaf: a resolve or flag
    // error, or a command that parses its own flags.
    if (!parsed || !parsed->command) return std::nullopt;
    for (const Flag& f : allFlags(*parsed->command)) {
        if (f.name == flag && f.type == FlagType::Bool) return parsed->getBool(flag);
    }
    return std::nullopt;
}

Result<void> execute(Command& root, const std::vector<std::string>& argv) {
    // ensureBuiltins runs before resolve, so help and the completion commands resolve like
    // ordinary subcommands.
    ensureBuiltins(root);
    // The stored context is cleared first, so a run that fails before parsing cannot expose the
    // previous run's flags.
    lastParsed().reset();
    // argv[0] is the program name; an empty argv gives no arguments.
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    auto resolved = resolve(root, args);
    if (!resolved) return fail(resolved.error());
    Command& cmd = *resolved->cmd;

    // A command that parses its own flags gets its raw words with no help, version or
    // argument-rule checks, and lastParsed stays empty.
    if (cmd.disableFlagParsing && cmd.run) {
        Context raw;
        raw.command = &cmd;
        raw.args = resolved->rest;
        raw.processArgs = argv;
        if (auto entered = enterProject(root, cmd); !entered) return entered;
        return cmd.run(raw);
    }
    auto ctx = parseLeaf(cmd, resolved->rest);
    if (!ctx) return fail(ctx.error());
    ctx->processArgs = argv;
    // The context is stored before the --help and --version short-circuits below, so it is set for
    // every run that parsed.
    lastParsed() = *ctx;

    // --help wins over --version and over the handler. --version is honoured only on the root.
    if (ctx->getBool("help")) {
        util::say(cmd.helpText());
        return util::ok();
    }
    if (&cmd == &root && !root.version.empty() && ctx->getBool("version")) {
        printVersion(root.name(), root.version);
        return util::ok();
    }
    // A command with no handler is a group: a leftover word is reported as an unknown subcommand,
    // and otherwise its help is shown.
    if (!cmd.run) {
        if (!ctx->args.empty()) return fail(unknownCommand(cmd, ctx->args[0]));
        util::say(cmd.helpText());
        return util::ok();
    }
    // The argument rule is checked before the project is located, so a usage error is reported
    // even outside a project.
    if (std::string bad = cmd.args.check(ctx->args, cmd.commandPath(), cmd.use); !bad.empty()) return fail(bad);
    if (auto entered = enterProject(root, cmd); !entered) return entered;
    return cmd.run(*ctx);
}

bool valueFollows(const Command& cmd, const std::string& token) {
    if (!isFlagToken(token)) return false;
    // Measure the token as if one more word followed: it is the flag's value
    // exactly when the grammar uses it.
    auto end = readFlag(allFlags(cmd), {token, ""}, 0, nullptr);
    // Example: with --output a string flag, "--output" measures to 2 and so wants a value.
    // "--output=x", a bool flag and an unknown flag do not.
    return end && *end == 2;
}

bool asksOnlyForVersion(const std::vector<std::string>& argv) {
    // Only a lone --version or -v as the sole argument qualifies. It does not check whether the
    // root has a version set.
    return argv.size() == 2 && (argv[1] == "--version" || argv[1] == "-v");
}

void printVersion(const std::string& rootName, const std::string& version) {
    util::say(rootName + " version " + version + "\n");
}

}  // namespace cli
