/*
 * Builds the auth doctor's prompt and runs it. doctorContext walks kDoctorFiles under the working
 * directory, counts missing files as issues, and appends the head of each readable file with
 * secrets masked. Doctor::Run prints a layout summary, puts the context into the prompt's single
 * %s and passes the prompt to the agent.
 */
#include "assist/auth/doctor.hpp"

#include <sys/stat.h>
#include <cerrno>

#include "agent/project_path.hpp"
#include "project/redact.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace assist::auth {
namespace {

// Holds one %s, which Run fills by plain string replacement rather than printf, so % signs in file
// contents pass through unchanged.
constexpr const char* kPrompt =
    "You are the Oakhollow Auth Doctor.\n"
    "Review the following project context for authentication configuration.\n"
    "Check for:\n"
    "1. Missing AUTH_SECRET in .env or wrangler.toml\n"
    "2. CORS origin mismatches (if evident)\n"
    "3. Invalid JWT/Session expiry settings\n"
    "4. Any potential security risks\n\n"
    "Context:\n%s\n\n"
    "Report any issues found and suggest exact fixes. If everything looks good, say \"Everything looks "
    "correct.\"";

}  // namespace

std::string maskEnvValues(const std::string& envText) {
    return project::maskEnvValues(envText);
}

std::string doctorContext(const std::string& workDir, int& issues) {
    std::string context = "Project Auth Configuration Analysis:\n";
    issues = 0;
    for (const char* rel : kDoctorFiles) {
        const std::string path = util::joinPath(workDir, rel);
        struct stat st {};
        // Only ENOENT counts as missing. Any other stat failure falls through to the read, which
        // reports the file as [ERROR] without adding to issues.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            context += std::string("- [MISSING] ") + rel + "\n";
            ++issues;
            continue;
        }
        // A repository's file can be of any size; the prompt may not.
        auto head = util::readFileHead(path, kDoctorFileMaxBytes);
        if (!head) {
            context += std::string("- [ERROR] Could not read ") + rel + ": " + head.error().message() + "\n";
            continue;
        }
        std::string shown;
        // Secrets files are masked here directly rather than through toolFileText, so they do not
        // get its "values hidden" header line.
        if (project::isSecretsFile(rel)) {
            shown = maskEnvValues(head->content);
            if (head->totalBytes > head->content.size()) shown += "\n[... only the first part of the file is shown]";
        } else {
            // Other files go through toolFileText, which names binary files instead of showing
            // them, masks credentials and cuts oversize text at a line break.
            shown = agent::toolFileText(rel, *head);
        }
        context += std::string("- [OK] ") + rel + " found. Content preview:\n" + shown + "\n---\n";
    }
    return context;
}

util::Result<void> Doctor::Run() {
    util::say("\U0001fa7a Running Auth Doctor...\n");
    int issues = 0;
    std::string context = doctorContext(agent->workDir(), issues);
    // issues counts only missing files; read errors appear in the context but are not counted
    // here.
    if (issues > 0) {
        util::say("\u26a0\ufe0f  " + std::to_string(issues) + " issues potentially found with file layout.\n");
    } else {
        util::say("\u2705 Key modules found.\n");
    }
    util::say("\U0001f9e0 Analyzing configuration with Oakhollow AI...\n");
    std::string prompt = kPrompt;
    // find runs on the template before anything is inserted, so a %s inside the context is never
    // substituted.
    prompt.replace(prompt.find("%s"), 2, context);
    return agent->Resolve(prompt);
}

}  // namespace assist::auth
