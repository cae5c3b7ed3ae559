// oakhollow secrets list|set: thin drivers of `wrangler secret` for the
// deployed environments. A secret's value only ever travels on wrangler's
// standard input; it is never printed and never put on a command line.

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "util/terminal.hpp"
#include "wrangler/toolchain.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

/// Largest value accepted on standard input.
constexpr std::size_t kMaxSecretBytes = 1 << 20;

util::Result<void> requireOakhollowToml() {
    if (projectConfigMissing()) return util::fail(kNoProjectConfig);
    return util::ok();
}

// wrangler.toml written afresh from oakhollow.toml (so a secret goes to the
// worker the project names today), for an environment the file declares.
util::Result<void> ensureWranglerToml(const std::string& env) {
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse oakhollow.toml", cfg.error());
    if (auto declared = project::checkEnvironment(*cfg, env); !declared) return declared;
    return wrangler::GenerateWranglerToml(*cfg, "wrangler.toml");
}

// `wrangler secret <args...> --config wrangler.toml [--env E]` in the
// absolute working directory, output passed through.
util::Result<util::Invocation> secretInvocation(std::vector<std::string> args, const std::string& env) {
    auto dir = util::absPath(".");
    if (!dir) return util::fail(dir.error());
    args.insert(args.begin(), "secret");
    args.insert(args.end(), {"--config", "wrangler.toml"});
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    return wrangler::wranglerInvocation(*dir, args);
}

// Reads piped input to its end, so a value written in several pieces or
// longer than one pipe buffer arrives whole. Nothing at all is an error.
util::Result<std::string> readPipedValue() {
    std::string value;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail("read /dev/stdin: " + util::osReason(errno));
        }
        if (n == 0) break;
        value.append(buf, static_cast<std::size_t>(n));
        if (value.size() > kMaxSecretBytes) {
            return util::fail("value on standard input is larger than 1 MiB");
        }
    }
    if (value.empty()) return util::fail("EOF");
    return value;
}

util::Result<std::string> readValueFromStdin() {
    // At a terminal the user types one line, which is not echoed.
    auto read = util::isTerminal(STDIN_FILENO) ? util::readLineNoEcho() : readPipedValue();
    if (!read) return util::wrapErr("failed to read value from stdin", read.error());
    // The value is kept byte for byte: blanks and inner line breaks may be
    // part of a key or a certificate. Only the one line break that `echo`
    // or a file's last line adds is not.
    std::string value = std::move(*read);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value.empty()) return util::fail("value required: pass as argument or pipe via stdin");
    return value;
}

// A key is a name, never something wrangler could take for one of its flags.
util::Result<void> checkKey(const std::string& key) {
    if (key.empty()) return util::fail("secret name must not be empty");
    if (key.front() == '-') return util::fail("secret name " + util::quote(key) + " must not start with \"-\"");
    if (util::hasControlCharacters(key))
        return util::fail("secret name " + util::quote(key) + " holds control characters");
    return util::ok();
}

util::Result<void> runSecretsList(const std::string& env) {
    if (auto found = requireOakhollowToml(); !found) return found;
    if (auto ensured = ensureWranglerToml(env); !ensured) return ensured;
    auto invocation = secretInvocation({"list"}, env);
    if (!invocation) return util::wrapErr("wrangler secret list failed", invocation.error());
    if (auto listed = util::runToSuccess(*invocation); !listed) {
        return util::wrapErr("wrangler secret list failed", listed.error());
    }
    return util::ok();
}

util::Result<void> runSecretsSet(const std::vector<std::string>& args, const std::string& env) {
    if (auto checked = checkKey(args[0]); !checked) return checked;
    if (auto found = requireOakhollowToml(); !found) return found;
    if (auto ensured = ensureWranglerToml(env); !ensured) return ensured;

    std::string value;
    if (args.size() == 2) {
        value = args[1];
    } else {
        auto read = readValueFromStdin();
        if (!read) return util::fail(read.error());
        value = std::move(*read);
    }

    const std::string& key = args[0];
    auto invocation = secretInvocation({"put", key}, env);
    if (!invocation) return util::wrapErr("wrangler secret put failed", invocation.error());
    invocation->in = util::Stream::Feed;
    invocation->input = std::move(value);
    // A wrangler that stops reading early cannot end the CLI: SIGPIPE is
    // ignored for the whole process, so the write fails, and runToSuccess
    // takes input not written whole for a failure whatever the exit status.
    if (auto put = util::runToSuccess(*invocation); !put)
        return util::wrapErr("wrangler secret put failed", put.error());
    util::say("\u2713 Set " + key + (env.empty() ? std::string(" for the top-level worker") : " for env " + env) +
              "\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewSecretsCommand() {
    auto cmd = cli::makeCommand("secrets", "Manage secrets for staging and production",
                                "Manage Cloudflare Workers secrets.\n"
                                "Local dev: use .dev.vars (never commit). Staging/Prod: use these commands.\n"
                                "\n"
                                "  oakhollow secrets list [--env <environment>]\n"
                                "  oakhollow secrets set KEY value [--env <environment>]");

    auto list = cli::makeCommand("list", "List secret names (values are never shown)");
    list->flags = {{"env", 0, cli::FlagType::String, "", "Environment (one oakhollow.toml declares)"}};
    list->run = [](cli::Context& ctx) { return runSecretsList(ctx.getString("env")); };
    cmd->addCommand(std::move(list));

    auto set = cli::makeCommand("set [key] [value]", "Set a secret for the given environment",
                                "Set a secret. Value can be passed as argument or via stdin.\n"
                                "  oakhollow secrets set API_KEY xyz-value --env production\n"
                                "  echo -n \"xyz-value\" | oakhollow secrets set API_KEY --env production");
    set->args = cli::ArgRule::between(1, 2);
    set->flags = {{"env", 0, cli::FlagType::String, "", "Environment (one oakhollow.toml declares)"}};
    set->run = [](cli::Context& ctx) { return runSecretsSet(ctx.args, ctx.getString("env")); };
    cmd->addCommand(std::move(set));
    return cmd;
}

}  // namespace commands
