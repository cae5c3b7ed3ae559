/*
 * Gathers whichever theme files exist under the working directory into one Markdown context file,
 * each under a "--- path ---" header, for the agent to read later. No model call is made.
 */
#include "assist/ui/ui_sync.hpp"

#include "util/files.hpp"
#include "util/output.hpp"

namespace assist::ui {

util::Result<void> UISync::Sync(const std::string& workDir) {
    util::say("🎨 Syncing UI Theme Context...\n");
    std::string context = "Project UI Theme Configuration:\n";
    int found = 0;
    for (const char* rel : kThemeFiles) {
        auto content = util::readFile(util::joinPath(workDir, rel));
        // A file that cannot be read counts as absent and is skipped silently.
        if (!content) continue;
        context += std::string("\n--- ") + rel + " ---\n" + *content + "\n";
        util::say(std::string("✔ Found ") + rel + "\n");
        ++found;
    }
    // With no files found nothing is created or overwritten, so an earlier context file stays in
    // place.
    if (found == 0) {
        util::say("⚠️  No UI configuration files found. Agent will use default styling.\n");
        return util::ok();
    }
    const std::string dir = util::joinPath(workDir, ".oakhollow/context");
    if (auto made = util::mkdirAll(dir, 0755); !made) return made;
    const std::string path = util::joinPath(dir, "ui_theme.md");
    if (auto written = util::writeFileAtomic(path, context, 0644); !written) {
        return util::wrapErr("failed to save UI context", written.error());
    }
    util::say("✨ UI Context synced to " + path + "\n");
    util::say("The AI Agent will now be aware of your custom colors, fonts, and spacing.\n");
    return util::ok();
}

}  // namespace assist::ui
