#pragma once
// The per-project CLI log, .oakhollow/logs/cli.log: one "[time] [LEVEL] message"
// line per record, appended, never truncated.

#include <optional>
#include <string>
#include <vector>

#include "project/redact.hpp"
#include "util/result.hpp"

namespace project {

class Logger {
public:
    /// Appends one line; a file that cannot be opened or written is ignored.
    void Log(const std::string& level, const std::string& message) const;
    /// Logs "message: err" (or message alone) at level ERROR.
    void Error(const std::string& message, const util::Error* err = nullptr) const;
    /// The whole file, or empty text when it cannot be read.
    std::string GetLogContent() const;
    const std::string& logPath() const { return m_logPath; }

private:
    friend util::Result<Logger> NewLogger(const std::string& projectRoot);
    std::string m_logPath;
};

/// Creates projectRoot/.oakhollow/logs (0755) and returns a Logger for
/// cli.log inside it; the file itself is not created yet.
util::Result<Logger> NewLogger(const std::string& projectRoot);

/// GetLogContent of an absent logger is empty text.
std::string GetLogContent(const std::optional<Logger>& logger);

}  // namespace project
