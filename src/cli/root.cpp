/*
 * Assembles the top-level `oakhollow` command: its help texts, the version string that --version
 * prints, and every top-level command, registered in a fixed order. The build can supply the
 * version, commit and build time as macros, and each one left undefined falls back to the value
 * written here.
 */
#include "cli/root.hpp"

#include "commands/commands.hpp"

#ifndef OAKHOLLOW_VERSION
#define OAKHOLLOW_VERSION "dev"
#endif
#ifndef OAKHOLLOW_COMMIT
#define OAKHOLLOW_COMMIT "618a393"
#endif
#ifndef OAKHOLLOW_DATE
#define OAKHOLLOW_DATE "2026-02-24T06:25:53Z"
#endif

namespace cli {

// Joins the three build macros as "<version> (commit: <commit>, built: <time>)"; string literals
// concatenate with std::string, so each macro must expand to a string literal.
std::string versionText() {
    return std::string(OAKHOLLOW_VERSION) + " (commit: " + OAKHOLLOW_COMMIT + ", built: " + OAKHOLLOW_DATE + ")";
}

std::unique_ptr<Command> NewRootCommand() {
    auto root = makeCommand("oakhollow", "Oakhollow CLI - Build and deploy serverless applications with ease",
                            "Oakhollow CLI is a powerful command-line tool for building, testing,\n"
                            "and deploying serverless applications on Cloudflare's edge infrastructure.\n\n"
                            "Features:\n"
                            "  • Zero-config local development environment\n"
                            "  • Multi-database orchestration (D1, Neon, External)\n"
                            "  • Built-in testing and deployment workflows\n"
                            "  • AI-powered error fixing and code generation\n"
                            "  • Production-ready starter templates");
    // A non-empty version turns on --version for the root, and completion offers --version and -v
    // only when it is set.
    root->version = versionText();

    // Registration order is fixed; help lists them alphabetically.
    root->addCommand(commands::NewInitCommand());
    root->addCommand(commands::NewDevCommand());
    root->addCommand(commands::NewDeployCommand());
    root->addCommand(commands::NewLoginCommand());
    root->addCommand(commands::NewLinkCommand());
    root->addCommand(commands::NewWhoamiCommand());
    root->addCommand(commands::NewDbCommand());
    root->addCommand(commands::NewResourcesCommand());
    root->addCommand(commands::NewGenerateCommand());
    root->addCommand(commands::NewAddCommand());
    root->addCommand(commands::NewTestCommand());
    root->addCommand(commands::NewSecretsCommand());
    root->addCommand(commands::NewIndexCommand());
    root->addCommand(commands::NewAiCommand());
    root->addCommand(commands::NewAuthCommand());
    root->addCommand(commands::NewStoreCommand());
    root->addCommand(commands::NewUiCommand());
    root->addCommand(commands::NewFunctionsCommand());
    root->addCommand(commands::NewMigrateCommand());
    return root;
}

}  // namespace cli
