#include "project/cli_log.hpp"

#include <ctime>

#include "util/files.hpp"
#include "util/strings.hpp"

namespace project {

namespace {
// Local time to the second, RFC 3339: "2026-12-14T07:30:00+01:00" or "...Z".
std::string rfc3339Now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    if (offset == 0) return std::string(base) + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return std::string(base) + util::format("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
}
}  // namespace

util::Result<Logger> NewLogger(const std::string& projectRoot) {
    std::string dir = util::joinPath(util::joinPath(projectRoot, ".oakhollow"), "logs");
    if (auto made = util::mkdirAll(dir, 0755); !made) {
        return util::wrapErr("failed to create log directory", made.error());
    }
    Logger logger;
    logger.m_logPath = util::joinPath(dir, "cli.log");
    return logger;
}

void Logger::Log(const std::string& level, const std::string& message) const {
    // The log is best effort: a record that cannot be written is dropped.
    // appendFile never follows a link: a repository may ship cli.log as one.
    (void)util::appendFile(m_logPath, "[" + rfc3339Now() + "] [" + level + "] " + message + "\n", 0644);
}

void Logger::Error(const std::string& message, const util::Error* err) const {
    Log("ERROR", err ? message + ": " + err->message() : message);
}

std::string Logger::GetLogContent() const {
    // Read without following a link: the log's content leaves with failure
    // reports, and a planted link would send whatever it points at.
    auto content = util::readFile(m_logPath, util::LinkRule::Never);
    return content ? *content : std::string();
}

std::string GetLogContent(const std::optional<Logger>& logger) {
    return logger ? logger->GetLogContent() : std::string();
}

}  // namespace project
