/*
 * Implements the login command. It takes an API key from the environment or from a hidden prompt,
 * checks it with platform::Validate, and stores it only after that check passes. It then reports
 * what the key grants: an account key shows its email if one is set, and any other key type shows
 * the project name, slug and URL.
 */
#include <cstdlib>
#include <string>

#include "commands/commands.hpp"
#include "platform/client.hpp"
#include "project/credentials.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "util/terminal.hpp"

namespace commands {

namespace {

/// The key from OAKHOLLOW_API_KEY, or typed at the prompt (not echoed on a terminal).
util::Result<std::string> readAPIKey() {
    const char* env = std::getenv("OAKHOLLOW_API_KEY");
    // If the variable is set but empty, the key is read from the prompt instead.
    if (env != nullptr && env[0] != '\0') return std::string(env);

    util::say(std::string("Enter your Oakhollow API key (") + platform::kAccountKeyPrefix + "...): ");
    auto line = util::readLineNoEcho();
    if (!line) return util::wrapErr("read input", line.error());
    // Trimming removes surrounding whitespace such as the line ending, so input of only spaces
    // becomes empty and runLogin rejects it.
    return util::trim(*line);
}

util::Result<void> runLogin(cli::Context&) {
    auto key = readAPIKey();
    if (!key) return util::fail(key.error());
    if (key->empty()) return util::fail("API key is required");

    util::say("🔐 Validating API key...\n");
    auto info = platform::Validate(*key);
    if (!info) return util::wrapErr("validation failed", info.error());

    // Credentials are saved after validation, so a key the platform refuses is never stored.
    auto saved = project::SaveCredentials(*key);
    if (!saved) return util::wrapErr("save credentials", saved.error());

    if (info->KeyType == "account") {
        util::say("✅ Logged in! Account key (full access)\n");
        // Every field that comes back from the platform goes through util::printable before it is
        // shown on the terminal.
        if (!info->Email.empty()) util::say("   Email: " + util::printable(info->Email) + "\n");
        util::say("   Deploy with name from oakhollow.toml — no link required\n");
    } else {
        util::say("✅ Logged in! Project: " + util::printable(info->ProjectName) + " (" + util::printable(info->Slug) +
                  ")\n");
        util::say("   URL: " + util::printable(info->URL) + "\n");
    }
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewLoginCommand() {
    auto cmd = cli::makeCommand("login", "Authenticate with Oakhollow",
                                "Authenticate with your Oakhollow account using a project API key.\n\n"
                                "Get your API key from the Oakhollow dashboard: create a project, then add an API key\n"
                                "in Project Settings. Use that key here to enable deploy to Oakhollow.");
    cmd->args = cli::ArgRule::any();  // extra arguments are accepted and ignored
    cmd->run = runLogin;
    return cmd;
}

}  // namespace commands
