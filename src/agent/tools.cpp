// The four tool bodies of the agent. Paths come from the model, so each one
// is resolved inside the project directory before any file is touched.
#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "agent/agent.hpp"
#include "agent/project_path.hpp"
#include "index/store.hpp"
#include "project/redact.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace agent {

namespace {

// Error texts name the path as the model gave it, not the resolved one.
util::Error asGiven(const util::Error& err, const std::string& resolved, const std::string& given) {
    std::string text = err.message();
    if (resolved != given) {
        for (std::size_t at = text.find(resolved); at != std::string::npos;
             at = text.find(resolved, at + given.size())) {
            text.replace(at, resolved.size(), given);
        }
    }
    return util::Error(text);
}

}  // namespace

std::string toolFileText(const std::string& path, const util::FileHead& head) {
    const std::string total = std::to_string(head.totalBytes);
    if (head.content.find('\0') != std::string::npos) return "[binary file, " + total + " bytes, not shown]";
    // Values of a secrets file never leave the machine, whoever asks.
    if (project::isSecretsFile(path)) {
        std::string masked = project::maskEnvValues(head.content);
        if (head.totalBytes > head.content.size()) masked += "\n[... only the first part of the file is shown]";
        return "[values hidden: only the keys of this file are shown]\n" + masked;
    }
    // Any other file may hold a credential too (oakhollow.toml's api_key,
    // .npmrc's _authToken, a connection string's password, a private key).
    if (head.totalBytes <= head.content.size()) return project::maskSecrets(head.content);
    std::string shown = head.content;
    // Cut at the last line break so no line (or UTF-8 sequence) is split.
    if (std::size_t nl = shown.rfind('\n'); nl != std::string::npos) shown.resize(nl + 1);
    return project::maskSecrets(shown) + "[... truncated: the first " + std::to_string(shown.size()) + " of " + total +
           " bytes are shown]";
}

util::Result<std::string> Agent::readFile(const std::string& path) {
    // An empty path names no file (rather than the project directory itself).
    if (path.empty()) return util::wrapErr("failed to read file", util::Error(util::osError("open", path, ENOENT)));
    auto resolved = resolveInsideProject(m_workDir, path);
    if (!resolved) return util::wrapErr("failed to read file", resolved.error());
    auto head = util::readFileHead(*resolved, kReadFileMaxBytes);
    if (!head) return util::wrapErr("failed to read file", asGiven(head.error(), *resolved, path));
    return toolFileText(*resolved, *head);
}

util::Result<std::string> Agent::listDir(const std::string& path) {
    auto resolved = resolveInsideProject(m_workDir, path);
    if (!resolved) return util::wrapErr("failed to list directory", resolved.error());
    auto names = util::readDirNames(*resolved, path);
    if (!names) return util::wrapErr("failed to list directory", names.error());

    std::string out;
    for (const std::string& name : *names) {
        struct stat st {};
        const std::string full = util::joinPath(*resolved, name);
        if (lstat(full.c_str(), &st) != 0) {
            return util::wrapErr("failed to list directory",
                                 util::Error(util::osError("lstat", util::joinPath(path, name), errno)));
        }
        out += util::format("[%s] %s (%lld bytes)\n", S_ISDIR(st.st_mode) ? "D" : "F", name.c_str(),
                            static_cast<long long>(st.st_size));
    }
    return out;
}

util::Result<std::string> Agent::writeFile(const std::string& path, const std::string& content) {
    if (path.empty()) return util::wrapErr("failed to write file", util::Error(util::osError("open", path, ENOENT)));
    auto resolved = resolveWritableInsideProject(m_workDir, path);
    if (!resolved) return util::wrapErr("failed to write file", resolved.error());
    const std::string dir = util::dirName(*resolved);
    if (auto made = util::mkdirAll(dir, 0755); !made) {
        return util::wrapErr("failed to create directory", asGiven(made.error(), *resolved, path));
    }
    if (auto written = util::writeFileAtomic(*resolved, content); !written) {
        return util::wrapErr("failed to write file", asGiven(written.error(), *resolved, path));
    }
    return "Successfully wrote " + std::to_string(content.size()) + " bytes to " + path;
}

util::Result<std::string> Agent::searchSymbols(const std::string& query) {
    auto symbols = pkg->SearchSymbols(query);
    if (!symbols) return util::wrapErr("search failed", symbols.error());
    if (symbols->empty()) return std::string("No symbols found.");
    std::string out;
    for (const auto& s : *symbols) {
        out += s.Name + " (" + s.Kind + ") in " + s.FilePath + ":" + std::to_string(s.LineStart) + "\n";
    }
    return out;
}

}  // namespace agent
