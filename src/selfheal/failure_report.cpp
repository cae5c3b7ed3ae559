/*
 * Decides what follows a failed command: telemetry, gated by the environment opt-outs and a
 * platform API key, then self-healing when the AI is not switched off and some model key is set.
 * reportFailure calls sendErrorTelemetry first, then builds a code index store and an agent from
 * the working directory and hands the error to a Healer. Any step that cannot be set up ends the
 * report without a message. Environment settings are read fresh on every call through envSetting.
 */
#include "selfheal/failure_report.hpp"

#include "cli/command.hpp"

#include <cstdlib>
#include <optional>

#include "agent/agent.hpp"
#include "cli/command.hpp"
#include "index/store.hpp"
#include "platform/client.hpp"
#include "project/cli_log.hpp"
#include "project/credentials.hpp"
#include "selfheal/healer.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "util/terminal.hpp"

namespace selfheal {

namespace {

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// An on/off setting read from the environment: unset or empty is neither.
enum class Setting { Unset, On, Off };

Setting envSetting(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty stay apart from Off: telemetry is stopped only by an explicit Off, while
    // DO_NOT_TRACK=1 or any unrecognised text counts as On.
    if (!value || !*value) return Setting::Unset;
    std::string text = util::toLower(util::trim(value));
    if (text == "0" || text == "false" || text == "no" || text == "off") return Setting::Off;
    return Setting::On;
}

void sendErrorTelemetry(const util::Error& err, const std::vector<std::string>& processArgs) {
    if (!telemetryAllowed()) return;
    const std::string apiKey = project::GetAPIKey();
    if (apiKey.empty()) return;
    std::optional<project::Logger> logger;
    if (auto cwd = util::currentDir()) {
        if (auto made = project::NewLogger(*cwd)) logger = *made;
    }
    // The CLI log is preferred; failureText, with secret values hidden, stands in only when the
    // log is empty or cannot be opened.
    std::string logs = project::GetLogContent(logger);
    if (logs.empty()) logs = failureText(processArgs, err);
    (void)platform::SendTelemetry(apiKey, "cli-error", logs);
}

}  // namespace

bool aiSwitchedOff() {
    if (cli::parsedBoolFlag("no-ai").value_or(false)) return true;
    return envSetting("OAKHOLLOW_NO_AI") == Setting::On;
}

bool telemetryAllowed() {
    return envSetting("OAKHOLLOW_TELEMETRY") != Setting::Off && envSetting("DO_NOT_TRACK") != Setting::On;
}

namespace {

// A model key (Azure OpenAI, OpenAI, Anthropic) or a platform API key is set.
bool aModelCanAnswer() {
    for (const char* name : {"AZURE_OPENAI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) {
        if (envSet(name)) return true;
    }
    return !project::GetAPIKey().empty();
}

}  // namespace

bool shouldHeal(const util::Error& err) {
    const std::string& text = err.message();
    // A message holding "interrupt" or "canceled" anywhere, such as "build canceled", is never
    // healed.
    if (text.find("interrupt") != std::string::npos || text.find("canceled") != std::string::npos) return false;
    return aModelCanAnswer();
}

bool healingMayRun() {
    return util::isTerminal(0) && util::isTerminal(1) && !aiSwitchedOff() && aModelCanAnswer();
}

std::string failureText(const std::vector<std::string>& processArgs, const util::Error& err) {
    return "Command failed: " + project::commandLineText(processArgs) +
           "\nError: " + project::redactText(err.message(), processArgs);
}

void reportFailure(const util::Error& err, const std::vector<std::string>& processArgs) {
    sendErrorTelemetry(err, processArgs);
    // Telemetry has already been sent at this point, so --no-ai does not stop it; only
    // telemetryAllowed does.
    if (aiSwitchedOff() || !shouldHeal(err)) return;

    auto cwd = util::currentDir();
    if (!cwd) return;
    auto store = codeindex::NewStore(*cwd);
    if (!store) return;
    auto agent = agent::NewAgent(**store, false);
    if (!agent) return;
    Healer healer = NewHealer(*agent);
    if (auto healed = healer.Start(processArgs, err); !healed) {
        util::sayErr("Self-healing failed: " + healed.error().message() + "\n");
    }
}

}  // namespace selfheal
