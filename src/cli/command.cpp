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

std::string ArgRule::check(const std::vector<std::string>& args, const std::string& commandPath) const {
    int n = static_cast<int>(args.size());
    switch (kind) {
        case Kind::Any: return "";
        case Kind::None:
            return n > 0 ? format("unknown command %s for %s", quote(args[0]).c_str(), quote(commandPath).c_str()) : "";
        case Kind::Exact: return n != a ? format("accepts %d arg(s), received %d", a, n) : "";
        case Kind::Max: return n > a ? format("accepts at most %d arg(s), received %d", a, n) : "";
        case Kind::Range:
            return (n < a || n > b) ? format("accepts between %d and %d arg(s), received %d", a, b, n) : "";
        case Kind::Min: return n < a ? format("requires at least %d arg(s), only received %d", a, n) : "";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Context

namespace {
const Flag* findFlagDef(const Command* cmd, const std::string& name);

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
    if (it != values.end() && !it->second.empty()) return it->second.back();
    if (const Flag* f = findFlagDef(command, flag)) return f->defaultValue;
    return "";
}

int Context::getInt(const std::string& flag) const {
    // Values given on the command line were checked when they were read;
    // only an empty or broken default reads as 0.
    auto parsed = parseGoInt(getString(flag), sizeof(int) * 8);
    return parsed ? static_cast<int>(*parsed) : 0;
}

bool Context::getBool(const std::string& flag) const {
    auto parsed = parseGoBool(getString(flag));
    return parsed && *parsed;
}

std::vector<std::string> Context::getStringList(const std::string& flag) const {
    auto it = values.find(flag);
    if (it == values.end() || it->second.empty()) {
        const Flag* f = findFlagDef(command, flag);
        return f ? defaultValues(*f) : std::vector<std::string>{};
    }
    std::vector<std::string> out;
    for (auto& v : it->second) {
        if (v.empty()) continue;
        for (auto& piece : util::split(v, ",")) out.push_back(piece);
    }
    return out;
}

bool Context::changed(const std::string& flag) const {
    auto it = setOnCommandLine.find(flag);
    return it != setOnCommandLine.end() && it->second;
}

// ---------------------------------------------------------------------------
// Command tree

Command& Command::addCommand(std::unique_ptr<Command> sub) {
    sub->m_parent = this;
    m_subs.push_back(std::move(sub));
    return *m_subs.back();
}

std::string Command::name() const {
    auto sp = use.find(' ');
    return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::commandPath() const {
    return m_parent ? m_parent->commandPath() + " " + name() : name();
}

const Command* Command::findSub(const std::string& nameOrAlias) const {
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
    if (!cmd.parent() && !cmd.version.empty()) out.push_back(versionFlag(cmd));
    return out;
}

std::vector<Flag> inheritedFlags(const Command& cmd) {
    std::vector<Flag> out;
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
        case FlagType::Bool: return "";
        case FlagType::StringList: return "strings";
    }
    return "";
}

std::string defaultNote(const Flag& f) {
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
        std::string left = f.shortName ? std::string("  -") + f.shortName + ", --" + f.name : "      --" + f.name;
        std::string t = typeName(f.type);
        if (!t.empty()) left += " " + t;
        width = std::max(width, left.size());
        rows.emplace_back(left, f.help + defaultNote(f));
    }
    std::string out;
    for (auto& [left, right] : rows) {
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
    bool hasSubs = std::any_of(m_subs.begin(), m_subs.end(), [](auto& s) { return isAvailable(*s); });
    if (run) {
        std::string line = m_parent ? m_parent->commandPath() + " " + use : use;
        line += " [flags]";
        out += "  " + line + "\n";
    }
    if (hasSubs) out += "  " + commandPath() + " [command]\n";
    if (!aliases.empty()) out += "\nAliases:\n  " + name() + ", " + util::join(aliases, ", ") + "\n";
    if (!example.empty()) out += "\nExamples:\n" + example + "\n";
    if (hasSubs) {
        std::vector<const Command*> subs;
        std::size_t pad = 11;
        for (auto& s : m_subs) {
            if (!isAvailable(*s)) continue;
            subs.push_back(s.get());
            pad = std::max(pad, s->name().size());
        }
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
        if (auto parsed = parseGoInt(value, sizeof(int) * 8); !parsed) cause = parsed.error().message();
    } else if (f.type == FlagType::Bool) {
        auto parsed = parseGoBool(value);
        if (parsed) {
            stored = *parsed ? "true" : "false";
        } else {
            cause = parsed.error().message();
        }
    }
    if (!cause.empty()) {
        return fail(format("invalid argument %s for %s flag: %s", quote(value).c_str(), quote(flagDisplay(f)).c_str(),
                           cause.c_str()));
    }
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
    auto apply = [into](const Flag& f, const std::string& value) -> Result<void> {
        return into ? setFlag(*into, f, value) : util::ok();
    };

    if (util::startsWith(token, "--")) {
        std::string name = token.substr(2);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + token);
        auto eq = name.find('=');
        const Flag* f = flagByLong(flags, std::string_view(name).substr(0, eq));
        if (!f) return fail("unknown flag: --" + name.substr(0, eq));
        std::string value;
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
        } else if (f->type == FlagType::Bool) {
            value = "true";
        } else if (next < args.size()) {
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
        if (shorthands.size() > 2 && shorthands[1] == '=') {
            value = shorthands.substr(2);
            shorthands.clear();
        } else if (f->type == FlagType::Bool) {
            value = "true";
            shorthands.erase(0, 1);
        } else if (shorthands.size() > 1) {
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
    return next;
}

bool isFlagToken(const std::string& token) {
    return token.size() > 1 && token[0] == '-' && token != "--";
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
        if (r.cmd->disableFlagParsing || token == "--") {
            r.rest.insert(r.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (isFlagToken(token)) {
            // A flag the command does not know is reported by the leaf
            // parser; here it only has to be stepped over.
            auto end = readFlag(allFlags(*r.cmd), args, i, nullptr);
            std::size_t stop = end ? *end : i + 1;
            r.rest.insert(r.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.begin() + static_cast<std::ptrdiff_t>(stop));
            i = stop - 1;
            continue;
        }
        if (searching && !r.cmd->commands().empty()) {
            if (const Command* sub = r.cmd->findSub(token)) {
                r.cmd = const_cast<Command*>(sub);
                continue;
            }
            if (!r.cmd->run) {
                return fail(
                    format("unknown command %s for %s", quote(token).c_str(), quote(r.cmd->commandPath()).c_str()));
            }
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
            ctx.args.insert(ctx.args.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
            break;
        }
        if (!isFlagToken(token)) {
            ctx.args.push_back(token);
            ++i;
            continue;
        }
        auto next = readFlag(flags, rest, i, &ctx);
        if (!next) return fail(next.error());
        i = *next;
    }
    return ctx;
}

void ensureBuiltins(Command& root) {
    if (root.findSub("help")) return;
    auto help = makeCommand("help [command]", "Help about any command",
                            "Help provides help for any command in the application.\n"
                            "Simply type " +
                                root.name() + " help [path to command] for full details.");
    Command* rootPtr = &root;
    help->run = [rootPtr](Context& ctx) -> Result<void> {
        const Command* target = rootPtr;
        for (auto& word : ctx.args) {
            const Command* next = target->findSub(word);
            if (!next) {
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

}  // namespace

Result<void> execute(Command& root, const std::vector<std::string>& argv) {
    ensureBuiltins(root);
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    auto resolved = resolve(root, args);
    if (!resolved) return fail(resolved.error());
    Command& cmd = *resolved->cmd;

    if (cmd.disableFlagParsing && cmd.run) {
        Context raw;
        raw.command = &cmd;
        raw.args = resolved->rest;
        raw.processArgs = argv;
        return cmd.run(raw);
    }
    auto ctx = parseLeaf(cmd, resolved->rest);
    if (!ctx) return fail(ctx.error());
    ctx->processArgs = argv;

    if (ctx->getBool("help")) {
        util::say(cmd.helpText());
        return util::ok();
    }
    if (&cmd == &root && !root.version.empty() && ctx->getBool("version")) {
        util::say(root.name() + " version " + root.version + "\n");
        return util::ok();
    }
    if (!cmd.run) {
        if (!ctx->args.empty()) {
            return fail(
                format("unknown command %s for %s", quote(ctx->args[0]).c_str(), quote(cmd.commandPath()).c_str()));
        }
        util::say(cmd.helpText());
        return util::ok();
    }
    if (std::string bad = cmd.args.check(ctx->args, cmd.commandPath()); !bad.empty()) return fail(bad);
    return cmd.run(*ctx);
}

bool valueFollows(const Command& cmd, const std::string& token) {
    if (!isFlagToken(token)) return false;
    // Measure the token as if one more word followed: it is the flag's value
    // exactly when the grammar uses it.
    auto end = readFlag(allFlags(cmd), {token, ""}, 0, nullptr);
    return end && *end == 2;
}

}  // namespace cli
