#include "cli/command.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/completion.hpp"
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

std::int64_t Context::getInt(const std::string& flag) const {
    std::string text = getString(flag);
    try {
        return text.empty() ? 0 : std::stoll(text, nullptr, 0);
    } catch (...) {
        return 0;
    }
}

bool Context::getBool(const std::string& flag) const {
    std::string text = util::toLower(getString(flag));
    return text == "true" || text == "1" || text == "t";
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
// Parsing

namespace {

struct Resolved {
    Command* cmd = nullptr;
    std::vector<std::string> rest;  // flags and positionals for the leaf
};

const Flag* flagByLong(const std::vector<Flag>& flags, const std::string& name) {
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

// Does this flag token swallow the next token as its value?
bool takesNext(const std::vector<Flag>& flags, const std::string& token) {
    if (util::startsWith(token, "--")) {
        if (token.find('=') != std::string::npos) return false;
        const Flag* f = flagByLong(flags, token.substr(2));
        return f && f->type != FlagType::Bool;
    }
    if (token.size() == 2) {
        const Flag* f = flagByShort(flags, token[1]);
        return f && f->type != FlagType::Bool;
    }
    return false;
}

Result<Resolved> resolve(Command& root, const std::vector<std::string>& args) {
    Resolved r;
    r.cmd = &root;
    bool searching = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        if (r.cmd->disableFlagParsing) {
            for (; i < args.size(); ++i) r.rest.push_back(args[i]);
            break;
        }
        if (token == "--") {
            for (; i < args.size(); ++i) r.rest.push_back(args[i]);
            break;
        }
        if (token.size() > 1 && token[0] == '-') {
            r.rest.push_back(token);
            if (takesNext(allFlags(*r.cmd), token) && i + 1 < args.size()) r.rest.push_back(args[++i]);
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

// Checks the flag tokens ourselves so the messages read the way users of
// Go-style CLIs expect, then lets CLI11 do the assignment.
Result<void> precheck(const std::vector<Flag>& flags, const std::vector<std::string>& rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& t = rest[i];
        if (t == "--") break;
        if (t.size() < 2 || t[0] != '-') continue;
        if (util::startsWith(t, "--")) {
            std::string name = t.substr(2);
            bool hasValue = false;
            if (auto eq = name.find('='); eq != std::string::npos) {
                name = name.substr(0, eq);
                hasValue = true;
            }
            const Flag* f = flagByLong(flags, name);
            if (!f) return fail("unknown flag: --" + name);
            if (f->type != FlagType::Bool && !hasValue && i + 1 >= rest.size()) {
                return fail("flag needs an argument: --" + name);
            }
            if (f->type != FlagType::Bool && !hasValue) ++i;
            continue;
        }
        // Short forms: -p, -p9000, -p=9000, and bool clusters like -fv.
        for (std::size_t k = 1; k < t.size(); ++k) {
            const Flag* f = flagByShort(flags, t[k]);
            if (!f) return fail(format("unknown shorthand flag: '%c' in %s", t[k], t.c_str()));
            if (f->type == FlagType::Bool) continue;
            if (k + 1 == t.size()) {
                if (i + 1 >= rest.size()) return fail(format("flag needs an argument: '%c' in %s", t[k], t.c_str()));
                ++i;
            }
            break;
        }
    }
    return util::ok();
}

// Splits "--name=value" of value flags into two tokens (CLI11 reads "--name="
// as a flag without a value) and expands short clusters.
std::vector<std::string> normalize(const std::vector<Flag>& flags, const std::vector<std::string>& rest) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& t = rest[i];
        if (t == "--") {
            for (; i < rest.size(); ++i) out.push_back(rest[i]);
            break;
        }
        if (util::startsWith(t, "--")) {
            auto eq = t.find('=');
            const Flag* f = flagByLong(flags, t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (f && eq != std::string::npos && f->type != FlagType::Bool) {
                out.push_back(t.substr(0, eq));
                out.push_back(t.substr(eq + 1));
                continue;
            }
            out.push_back(t);
            if (f && f->type != FlagType::Bool && eq == std::string::npos && i + 1 < rest.size())
                out.push_back(rest[++i]);
            continue;
        }
        if (t.size() >= 2 && t[0] == '-') {
            for (std::size_t k = 1; k < t.size(); ++k) {
                const Flag* f = flagByShort(flags, t[k]);
                if (!f) break;
                if (f->type == FlagType::Bool) {
                    out.push_back(std::string("-") + t[k]);
                    continue;
                }
                out.push_back(std::string("-") + t[k]);
                if (k + 1 < t.size()) {
                    std::string value = t.substr(k + 1);
                    if (!value.empty() && value[0] == '=') value = value.substr(1);
                    out.push_back(value);
                } else if (i + 1 < rest.size()) {
                    out.push_back(rest[++i]);
                }
                break;
            }
            continue;
        }
        out.push_back(t);
    }
    return out;
}

std::string flagDisplay(const Flag& f) {
    return f.shortName ? std::string("-") + f.shortName + ", --" + f.name : "--" + f.name;
}

Result<void> checkValues(const std::vector<Flag>& flags, Context& ctx) {
    for (auto& f : flags) {
        auto it = ctx.values.find(f.name);
        if (it == ctx.values.end()) continue;
        for (auto& v : it->second) {
            if (f.type == FlagType::Int) {
                std::size_t used = 0;
                bool good = !v.empty();
                try {
                    (void)std::stoll(v, &used, 0);
                    good = good && used == v.size();
                } catch (...) {
                    good = false;
                }
                if (!good) {
                    return fail(format("invalid argument %s for %s flag: strconv.ParseInt: parsing %s: invalid syntax",
                                       quote(v).c_str(), quote(flagDisplay(f)).c_str(), quote(v).c_str()));
                }
            }
        }
    }
    return util::ok();
}

Result<Context> parseLeaf(Command& cmd, const std::vector<std::string>& rest) {
    auto flags = allFlags(cmd);
    if (auto checked = precheck(flags, rest); !checked) return fail(checked.error());

    CLI::App app;
    app.set_help_flag();
    app.allow_windows_style_options(false);
    std::map<std::string, std::vector<std::string>> stringValues;
    std::map<std::string, bool> boolValues;
    std::map<std::string, CLI::Option*> options;
    std::vector<std::string> positionals;
    for (auto& f : flags) {
        std::string names = (f.shortName ? std::string("-") + f.shortName + "," : std::string()) + "--" + f.name;
        if (f.type == FlagType::Bool) {
            boolValues[f.name] = false;
            options[f.name] = app.add_flag(names, boolValues[f.name]);
        } else {
            options[f.name] = app.add_option(names, stringValues[f.name])
                                  ->expected(1)
                                  ->allow_extra_args(false)
                                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
    }
    app.add_option("args", positionals);

    auto tokens = normalize(flags, rest);
    std::reverse(tokens.begin(), tokens.end());
    try {
        app.parse(tokens);
    } catch (const CLI::ConversionError& e) {
        std::string what = e.what();
        for (auto& f : flags) {
            if (f.type == FlagType::Bool && util::contains(what, "--" + f.name)) {
                auto pos = what.find(" = ");
                std::string v = pos == std::string::npos ? "" : what.substr(pos + 3);
                return fail(format("invalid argument %s for %s flag: strconv.ParseBool: parsing %s: invalid syntax",
                                   quote(v).c_str(), quote(flagDisplay(f)).c_str(), quote(v).c_str()));
            }
        }
        return fail(what);
    } catch (const CLI::ParseError& e) {
        return fail(e.what());
    }

    Context ctx;
    ctx.command = &cmd;
    ctx.args = positionals;
    for (auto& f : flags) {
        CLI::Option* opt = options[f.name];
        bool set = opt->count() > 0;
        ctx.setOnCommandLine[f.name] = set;
        if (!set) continue;
        if (f.type == FlagType::Bool) {
            ctx.values[f.name] = {boolValues[f.name] ? "true" : "false"};
        } else {
            ctx.values[f.name] = stringValues[f.name];
        }
    }
    if (auto checked = checkValues(flags, ctx); !checked) return fail(checked.error());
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
                std::cout << "Unknown help topic " << quote(util::join(ctx.args, " ")) << "\n" << rootPtr->usageText();
                return util::ok();
            }
            target = next;
        }
        std::cout << target->helpText();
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
        std::cout << cmd.helpText();
        return util::ok();
    }
    if (&cmd == &root && !root.version.empty() && ctx->getBool("version")) {
        std::cout << root.name() << " version " << root.version << "\n";
        return util::ok();
    }
    if (!cmd.run) {
        if (!ctx->args.empty()) {
            return fail(
                format("unknown command %s for %s", quote(ctx->args[0]).c_str(), quote(cmd.commandPath()).c_str()));
        }
        std::cout << cmd.helpText();
        return util::ok();
    }
    if (std::string bad = cmd.args.check(ctx->args, cmd.commandPath()); !bad.empty()) return fail(bad);
    std::cout.flush();
    auto result = cmd.run(*ctx);
    std::cout.flush();
    return result;
}

}  // namespace cli
