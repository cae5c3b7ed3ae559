#pragma once
// Self-healing of a failed command: the agent diagnoses the failure and
// proposes whole-file edits, the user accepts or declines them in a small
// terminal view, and accepted edits are written and the same command line
// is run again, up to three attempts in all.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "project/cli_log.hpp"
#include "util/result.hpp"

namespace selfheal {

/// The broad kind of a failure, used to steer the diagnosis.
enum class ErrorCategory { Infrastructure, Auth, Code, Unknown };

/// "infrastructure", "auth", "code" or "unknown".
const char* categoryName(ErrorCategory category);

/// Classifies an error by the words in its message (case ignored); no
/// error is Unknown.
ErrorCategory ClassifyError(const util::Error* err);

/// The preview of a set of edits: per file a "--- path ---" header, its
/// first 20 lines as "+ " lines and a count of the lines left out.
std::string buildDiff(const std::vector<agent::FileEdit>& edits);

/// Platform facts the diagnosis prompt hands the model so it can point the
/// user to the right place for a key.
struct PlatformContext {
    std::string adminDashboardURL;
    std::string accountKeyPrefix;
    std::string projectKeyPrefix;
};

/// The built-in platform settings.
PlatformContext defaultPlatformContext();

/// The six-line platform block that opens the diagnosis prompt.
std::string platformContextBlock(const PlatformContext& platform);

/// Shows a proposal and returns whether the user accepted it.
using ProposalViewer =
    std::function<util::Result<bool>(const util::Error& err, const std::string& proposal, const std::string& diff)>;

/// Says whether a proposal could be shown at all, before anything is asked
/// of the model.
using ViewCheck = std::function<util::Result<void>()>;

/// Sends one telemetry record; the result is of no interest.
using TelemetrySender =
    std::function<void(const std::string& apiKey, const std::string& label, const std::string& logs)>;

class Healer {
public:
    /// The agent must outlive the healer. Without a logger nothing is
    /// logged and no outcome is reported.
    Healer(agent::Agent& a, std::optional<project::Logger> logger);

    /// Runs the attempts from the first one: diagnose, propose, apply and
    /// re-run. Succeeds when the user declined, when nothing can be re-run or
    /// when a re-run succeeded; otherwise returns the last failure.
    util::Result<void> Start(const std::vector<std::string>& fullArgs, const util::Error& originalErr);

    /// Replaces the terminal view (tests script the user's answer with it).
    void setViewer(ProposalViewer viewer) { m_viewer = std::move(viewer); }
    /// Replaces the check that a terminal is there for the view.
    void setViewCheck(ViewCheck check) { m_viewCheck = std::move(check); }
    /// Replaces the telemetry client.
    void setTelemetry(TelemetrySender sender) { m_telemetry = std::move(sender); }
    void setPlatformContext(PlatformContext platform) { m_platform = std::move(platform); }

private:
    util::Result<void> startRecursive(const std::vector<std::string>& args, const util::Error& err, int recursion);
    void applyEdits(const std::vector<agent::FileEdit>& edits) const;
    void report(const std::string& label) const;

    agent::Agent* agent;
    std::optional<project::Logger> logger;
    ProposalViewer m_viewer;
    ViewCheck m_viewCheck;
    TelemetrySender m_telemetry;
    PlatformContext m_platform;
};

/// A healer around the agent whose logger writes .oakhollow/logs/cli.log
/// under the working directory (none when that directory cannot be made).
Healer NewHealer(agent::Agent& a);

}  // namespace selfheal
