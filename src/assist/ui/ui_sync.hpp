#pragma once
// Collects the project's theme files into .oakhollow/context/ui_theme.md,
// where the agent can read them with its file tools.

#include <string>

#include "agent/agent.hpp"
#include "util/result.hpp"

namespace assist::ui {

/// The theme files looked for, relative to the working directory, in order.
inline constexpr const char* kThemeFiles[] = {"tailwind.config.ts", "tailwind.config.js", "apps/web/tailwind.config.ts",
                                              "packages/ui/src/globals.css"};

class UISync {
public:
    explicit UISync(agent::Agent& a) : agent(&a) {}
    /// Writes the theme files found under workDir into one context file;
    /// with none found it only says so. The agent is not called.
    util::Result<void> Sync(const std::string& workDir);

private:
    // Sync needs no model call; the agent is held like every AI feature holds it.
    [[maybe_unused]] agent::Agent* agent;
};

inline UISync NewUISync(agent::Agent& a) {
    return UISync(a);
}

}  // namespace assist::ui
