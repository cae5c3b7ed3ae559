/*
 * Reports whom the stored API key belongs to. With no key it says so and still succeeds. Otherwise
 * it validates the key with the platform and prints account details or project details, and for a
 * project key it also shows whether this directory's link names the same project. --json prints
 * the same facts as JSON and never the key itself.
 */
#include <string>

#include "commands/commands.hpp"
#include "platform/client.hpp"
#include "project/credentials.hpp"
#include "project/link.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace commands {

namespace {

/// "no", "yes (<id>)" or "different project (<linked id>)" for a project key.
std::string linkState(const std::string& keyProjectID) {
    auto linked = project::LoadLink();
    // An error from LoadLink and an empty result both give "no".
    if (!linked || !*linked) return "no";  // an unreadable link counts as none
    const std::string& id = (*linked)->ProjectID;
    // Text from the server or the link file goes through util::printable before it is shown.
    if (id == keyProjectID) return "yes (" + util::printable(id) + ")";
    return "different project (" + util::printable(id) + ")";
}

// The --json form: what the key in force is, never the key itself.
std::string whoamiJson(const platform::ValidateResponse* info) {
    nlohmann::ordered_json out;
    // When info is null, loggedIn is false and no other field is written.
    out["loggedIn"] = info != nullptr;
    if (info) {
        out["keyType"] = info->KeyType;
        // Any key type other than "account" takes the project branch. An account key's email is
        // written only when it is non-empty.
        if (info->KeyType == "account") {
            if (!info->Email.empty()) out["email"] = info->Email;
        } else {
            out["projectId"] = info->ProjectID;
            out["projectName"] = info->ProjectName;
            out["slug"] = info->Slug;
            out["url"] = info->URL;
            auto linked = project::LoadLink();
            if (linked && *linked) {
                out["linkedProjectId"] = (*linked)->ProjectID;
            } else {
                // Written as JSON null rather than left out, so project-key output always has a
                // linkedProjectId field.
                out["linkedProjectId"] = nullptr;
            }
        }
    }
    return util::jsonText(out, 2) + "\n";
}

util::Result<void> runWhoami(cli::Context& ctx) {
    const bool json = ctx.getBool("json");
    std::string key = project::GetAPIKey();
    // A missing key is not an error: both output forms report it and the command exits with
    // success.
    if (key.empty()) {
        util::say(json ? whoamiJson(nullptr) : "Not logged in. Run 'oakhollow login'\n");
        return util::ok();
    }
    auto info = platform::Validate(key);
    // A failed validation is an error in both the text and the --json form.
    if (!info) return util::wrapErr("validation failed", info.error());
    if (json) {
        util::say(whoamiJson(&*info));
        return util::ok();
    }

    util::say("Oakhollow\n");
    // As in whoamiJson, only the exact "account" value counts as an account key; everything else
    // is shown as a project key with its link state.
    if (info->KeyType == "account") {
        util::say("  Key type: account (full access)\n");
        if (!info->Email.empty()) util::say("  Email: " + util::printable(info->Email) + "\n");
        util::say("  Deploy: uses name from oakhollow.toml, no link required\n");
        return util::ok();
    }
    std::string state = linkState(info->ProjectID);
    util::say("  Key type: project\n  Project: " + util::printable(info->ProjectName) + " (" +
              util::printable(info->Slug) + ")\n  ID: " + util::printable(info->ProjectID) +
              "\n  URL: " + util::printable(info->URL) + "\n  Linked (this directory): " + state + "\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewWhoamiCommand() {
    auto cmd = cli::makeCommand("whoami", "Show current Oakhollow login and linked project",
                                "Display the currently logged-in Oakhollow account and linked project.");
    cmd->args = cli::ArgRule::any();  // extra arguments are accepted and ignored
    cmd->flags = {{"json", 0, cli::FlagType::Bool, "false", "Print the login as JSON"}};
    cmd->run = runWhoami;
    return cmd;
}

}  // namespace commands
