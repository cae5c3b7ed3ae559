#include "selfheal/healer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/client.hpp"
#include "project/credentials.hpp"
#include "selfheal/edit_path.hpp"
#include "selfheal/failure_report.hpp"
#include "tui/proposal.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"

namespace selfheal {

namespace {

// One attempt plus two retries.
constexpr int kMaxAttempts = 3;
constexpr int kPreviewLines = 20;

struct CategoryRow {
    ErrorCategory category;
    std::vector<const char*> words;
};

const std::vector<CategoryRow>& categoryRows() {
    static const std::vector<CategoryRow> rows = {
        {ErrorCategory::Infrastructure, {"connection refused", "docker", "network", "econnrefused", "econnreset"}},
        {ErrorCategory::Auth, {"401", "unauthorized", "invalid token", "authentication", "api key", "forbidden"}},
        {ErrorCategory::Code,
         {"syntax", "undefined", "type error", "cannot find", "module not found", "is not a function"}},
    };
    return rows;
}

std::string diagnosisPrompt(const std::string& platform, const util::Error& err, ErrorCategory category) {
    return platform + "\n\nThe command failed with error: \"" + err.message() +
           "\".\nError category: " + categoryName(category) +
           " (infrastructure=network/docker, code=syntax/module, auth=401/api key).\n"
           "Analyze the project context and this error.\n"
           "Explain what went wrong and propose a fix.\n"
           "If it's an Auth error, suggest where the user can find the correct key in the Admin UI.\n"
           "If the fix involves editing a file, use the 'write_file' tool with the full corrected file content.\n"
           "Use read_file and list_dir to gather context first. Be concise.";
}

// The working directory with its links resolved, the root edits must stay in.
std::string projectRoot() {
    char resolved[PATH_MAX];
    auto cwd = util::currentDir();
    if (!cwd) return ".";
    if (::realpath(cwd->c_str(), resolved)) return resolved;
    return *cwd;
}

}  // namespace

const char* categoryName(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::Infrastructure: return "infrastructure";
        case ErrorCategory::Auth: return "auth";
        case ErrorCategory::Code: return "code";
        case ErrorCategory::Unknown: break;
    }
    return "unknown";
}

ErrorCategory ClassifyError(const util::Error* err) {
    if (!err) return ErrorCategory::Unknown;
    const std::string text = util::toLower(err->message());
    for (const CategoryRow& row : categoryRows()) {
        for (const char* word : row.words) {
            if (text.find(word) != std::string::npos) return row.category;
        }
    }
    return ErrorCategory::Unknown;
}

std::string buildDiff(const std::vector<agent::FileEdit>& edits) {
    std::string out;
    const std::string root = projectRoot();
    for (const agent::FileEdit& edit : edits) {
        // The path shown is the one the writer will use, resolved the same way.
        out += "--- " + shownEditPath(root, edit.Path) + " ---\n";
        const std::vector<std::string> lines = util::split(edit.Content, "\n");
        for (std::size_t i = 0; i < lines.size() && i < kPreviewLines; ++i) {
            out += "+ " + util::printable(lines[i]) + "\n";
        }
        if (lines.size() > kPreviewLines) {
            out += "... (" + std::to_string(lines.size() - kPreviewLines) + " more lines)\n";
        }
        out += "\n";
    }
    return out;
}

PlatformContext defaultPlatformContext() {
    return PlatformContext{platform::kAdminDashboardURL, platform::kAccountKeyPrefix, platform::kProjectKeyPrefix};
}

std::string platformContextBlock(const PlatformContext& platform) {
    return "Oakhollow Platform Context:\n"
           "- Admin Dashboard: " +
           platform.adminDashboardURL + "\n- CLI Keys Settings: " + platform.adminDashboardURL +
           "/settings\n"
           "- Account Keys (" +
           platform.accountKeyPrefix +
           "...) are for CLI deploy/login.\n"
           "- Project Keys (" +
           platform.projectKeyPrefix +
           "...) are for database/runtime access.\n"
           "- Configuration: oakhollow.toml in project root.";
}

Healer::Healer(agent::Agent& a, std::optional<project::Logger> log)
    : agent(&a),
      logger(std::move(log)),
      m_viewer([](const util::Error& err, const std::string& proposal, const std::string& diff) {
          return tui::ShowProposal(err, proposal, diff);
      }),
      m_viewCheck([] { return tui::checkTerminal(); }),
      m_telemetry([](const std::string& key, const std::string& label, const std::string& logs) {
          (void)platform::SendTelemetry(key, label, logs);
      }),
      m_platform(defaultPlatformContext()) {}

Healer NewHealer(agent::Agent& a) {
    auto logger = project::NewLogger(".");
    return Healer(a, logger ? std::optional<project::Logger>(*logger) : std::nullopt);
}

util::Result<void> Healer::Start(const std::vector<std::string>& fullArgs, const util::Error& originalErr) {
    // The diagnosis sees what the failed tool printed, as on a re-run.
    if (originalErr.output().empty()) return startRecursive(fullArgs, originalErr, 0);
    return startRecursive(fullArgs,
                          util::Error(originalErr.message() + "\nLast output lines:\n" + originalErr.output()), 0);
}

util::Result<void> Healer::startRecursive(const std::vector<std::string>& args, const util::Error& err, int recursion) {
    // The command line is logged and reported, so secret values are hidden.
    const std::string commandName = args.empty() ? "oakhollow" : project::commandLineText(args);
    const ErrorCategory category = ClassifyError(&err);

    // What leaves the terminal (the log, the model) never quotes a secret
    // value, even when the error names the word it stumbled on.
    const util::Error shared(project::redactText(err.message(), args));
    const std::string prompt = diagnosisPrompt(platformContextBlock(m_platform), shared, category);
    if (logger) logger->Error("Command failed: " + commandName, &shared);

    // A proposal nobody can answer is not worth a diagnosis: without a
    // terminal (CI, pipes) healing ends now, in one line, instead of after
    // a model call. The failure itself was already printed.
    if (auto usable = m_viewCheck(); !usable) {
        util::sayErr("Self-healing skipped: " + usable.error().message() + "\n");
        return util::ok();
    }

    util::say("🩹 Oakhollow AI is analyzing the error...\n");
    auto diagnosis = agent->ResolveForHealing(prompt);
    if (!diagnosis) return util::wrapErr("AI diagnosis failed", diagnosis.error());

    if (diagnosis->edits.empty()) {
        // Nothing to apply: an offer to "apply" would only re-run the same
        // failing command. The explanation is still worth reading.
        const std::string answer = util::trim(diagnosis->proposal);
        if (!answer.empty()) util::say("\n🤖 AI diagnosis (no file changes proposed):\n" + answer + "\n");
        return util::ok();
    }

    const std::string diff = buildDiff(diagnosis->edits);
    const std::string proposal =
        diagnosis->proposal.empty() ? "No specific proposal. Check the error above." : diagnosis->proposal;

    auto accepted = m_viewer(err, proposal, diff);
    if (!accepted) return util::wrapErr("TUI error", accepted.error());
    if (!*accepted) {
        util::say("\nFix not applied. Exiting.\n");
        report("cli-healing-rejected");
        return util::ok();
    }

    applyEdits(diagnosis->edits);

    if (args.empty()) {
        util::say("Cannot re-run: no command args.\n");
        return util::ok();
    }

    util::say("\n🔄 Re-running command...\n");
    // Standard output stays the terminal itself: the command (and its own
    // repair view) must still see one.
    std::string tail;
    util::Invocation again;
    again.argv = args;
    auto ran = util::runKeepingErrorTail(again, tail);
    // The next diagnosis sees what the command printed, not only its status.
    util::Error childErr =
        ran ? util::Error(tail.empty() ? ran->describe() : ran->describe() + "\nLast output lines:\n" + tail)
            : ran.error();
    if (ran && ran->success()) {
        util::say("\n✅ Command succeeded after fix!\n");
        report("cli-healing");
        return util::ok();
    }
    if (recursion < kMaxAttempts - 1) {
        util::say(util::format("\n⚠️  Command failed again with a different error. Retrying (attempt %d/%d)...\n",
                               recursion + 2, kMaxAttempts));
        return startRecursive(args, childErr, recursion + 1);
    }
    util::say(
        util::format("\n❌ Command still failing after %d attempts: %s\n", kMaxAttempts, childErr.message().c_str()));
    report("cli-healing-failed");
    return util::fail(childErr);
}

void Healer::applyEdits(const std::vector<agent::FileEdit>& edits) const {
    const std::string root = projectRoot();
    for (const agent::FileEdit& edit : edits) {
        // The model's path is confined to the project before anything is made.
        auto target = resolveEditPath(root, edit.Path);
        if (!target) {
            util::say("⚠️  Failed to write " + util::printable(edit.Path) + ": " + target.error().message() + "\n");
            continue;
        }
        if (auto made = util::mkdirAll(util::dirName(*target), 0755); !made) {
            util::say("⚠️  Failed to create directory for " + util::printable(edit.Path) + ": " +
                      made.error().message() + "\n");
            continue;
        }
        if (auto written = util::writeFileAtomic(*target, edit.Content, 0644); !written) {
            util::say("⚠️  Failed to write " + util::printable(edit.Path) + ": " + written.error().message() +
                      "\n");
            continue;
        }
        // The path written, as the view showed it, not the model's spelling.
        util::say("✅ Applied fix to " + shownTarget(root, *target) + "\n");
    }
}

void Healer::report(const std::string& label) const {
    if (!logger || !telemetryAllowed()) return;
    const std::string logs = logger->GetLogContent();
    const std::string key = project::GetAPIKey();
    if (key.empty()) return;
    m_telemetry(key, label, logs);
}

}  // namespace selfheal
