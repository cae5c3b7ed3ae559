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
// True when a "--" stands before position i (after the program path), so
// the word there is an argument whatever it looks like.
bool onlyAfterDashes(const std::vector<std::string>& args, std::size_t i) {
    for (std::size_t k = 1; k < i; ++k) {
        if (args[k] == "--") return true;
    }
    return false;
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
    (void)util::appendFile(m_logPath, "[" + rfc3339Now() + "] [" + level + "] " + message + "\n", 0644);
}

void Logger::Error(const std::string& message, const util::Error* err) const {
    Log("ERROR", err ? message + ": " + err->message() : message);
}

std::string Logger::GetLogContent() const {
    auto content = util::readFile(m_logPath);
    return content ? *content : std::string();
}

std::string GetLogContent(const std::optional<Logger>& logger) {
    return logger ? logger->GetLogContent() : std::string();
}

std::vector<std::string> redactArgs(const std::vector<std::string>& args) {
    std::vector<std::string> out = args;
    // Positions of the words that are neither the program, nor flags, nor
    // a flag's value. Only --env takes a value among the flags that can
    // stand in a `secrets set` line; any other flag is taken as a switch, so
    // a doubtful word counts as positional and is hidden rather than shown.
    std::vector<std::size_t> positional;
    bool onlyPositional = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyPositional || a.size() < 2 || a[0] != '-') {
            positional.push_back(i);
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        if (a == "--env" && i + 1 < args.size()) ++i;
    }
    if (positional.size() < 3 || args[positional[0]] != "secrets" || args[positional[1]] != "set") return out;
    // Every word after the key is taken for a value unless it is one of the
    // command's own flags: a value that begins with a dash, or a mistaken
    // second value, is no less secret.
    for (std::size_t i = positional[2] + 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--env" && i + 1 < args.size() && !onlyAfterDashes(args, i)) {
            ++i;
            continue;
        }
        if ((util::startsWith(a, "--env=") || a == "--" || a == "-h" || a == "--help") && !onlyAfterDashes(args, i)) {
            continue;
        }
        out[i] = "***";
    }
    return out;
}

std::string redactText(const std::string& text, const std::vector<std::string>& args) {
    const std::vector<std::string> shown = redactArgs(args);
    std::string out = text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (shown[i] == args[i] || args[i].empty()) continue;
        // A parser quotes a dashed word without its dashes ('x' in -xyz), so
        // the bare value is looked for too.
        const std::string& value = args[i];
        std::size_t dashes = value.find_first_not_of('-');
        for (const std::string& needle : {value, dashes == std::string::npos ? std::string() : value.substr(dashes)}) {
            if (needle.size() < 2) continue;
            std::size_t pos = 0;
            while ((pos = out.find(needle, pos)) != std::string::npos) {
                out.replace(pos, needle.size(), "***");
                pos += 3;
            }
        }
    }
    return out;
}

std::string commandLineText(const std::vector<std::string>& args) {
    return util::join(redactArgs(args), " ");
}

}  // namespace project
