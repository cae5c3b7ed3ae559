#include "selfheal/failure_report.hpp"

#include <cstdlib>
#include <optional>

#include "agent/agent.hpp"
#include "api/client.hpp"
#include "credentials/credentials.hpp"
#include "pkg/logger.hpp"
#include "pkg/store.hpp"
#include "selfheal/healer.hpp"
#include "util/files.hpp"
#include "util/output.hpp"

namespace selfheal {

namespace {

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

void sendErrorTelemetry(const util::Error& err, const std::vector<std::string>& processArgs) {
    const std::string apiKey = credentials::GetAPIKey();
    if (apiKey.empty()) return;
    std::optional<pkg::Logger> logger;
    if (auto cwd = util::currentDir()) {
        if (auto made = pkg::NewLogger(*cwd)) logger = *made;
    }
    std::string logs = pkg::GetLogContent(logger);
    if (logs.empty()) logs = failureText(processArgs, err);
    (void)api::SendTelemetry(apiKey, "cli-error", logs);
}

}  // namespace

bool shouldHeal(const util::Error& err) {
    const std::string& text = err.message();
    if (text.find("interrupt") != std::string::npos || text.find("canceled") != std::string::npos) return false;
    for (const char* name : {"AZURE_OPENAI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) {
        if (envSet(name)) return true;
    }
    return !credentials::GetAPIKey().empty();
}

std::string failureText(const std::vector<std::string>& processArgs, const util::Error& err) {
    return "Command failed: " + pkg::commandLineText(processArgs) +
           "\nError: " + pkg::redactText(err.message(), processArgs);
}

void reportFailure(const util::Error& err, const std::vector<std::string>& processArgs) {
    sendErrorTelemetry(err, processArgs);
    if (!shouldHeal(err)) return;

    auto cwd = util::currentDir();
    if (!cwd) return;
    auto store = pkg::NewStore(*cwd);
    if (!store) return;
    auto agent = agent::NewAgent(**store, false);
    if (!agent) return;
    Healer healer = NewHealer(*agent);
    if (auto healed = healer.Start(processArgs, err); !healed) {
        util::sayErr("Self-healing failed: " + healed.error().message() + "\n");
    }
}

}  // namespace selfheal
