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

namespace commands {

std::string versionText() {
    return std::string(OAKHOLLOW_VERSION) + " (commit: " + OAKHOLLOW_COMMIT + ", built: " + OAKHOLLOW_DATE + ")";
}

std::unique_ptr<cli::Command> NewRootCommand() {
    auto root = cli::makeCommand("oakhollow", "Oakhollow CLI - Build and deploy serverless applications with ease",
                                 "Oakhollow CLI is a powerful command-line tool for building, testing,\n"
                                 "and deploying serverless applications on Cloudflare's edge infrastructure.\n\n"
                                 "Features:\n"
                                 "  • Zero-config local development environment\n"
                                 "  • Multi-database orchestration (D1, Neon, External)\n"
                                 "  • Built-in testing and deployment workflows\n"
                                 "  • AI-powered error fixing and code generation\n"
                                 "  • Production-ready starter templates");
    root->version = versionText();
    root->persistentFlags = {
        {"no-ai", 0, cli::FlagType::Bool, "false",
         "Run without AI: no deploy pre-flight check or failure analysis, no self-healing (or OAKHOLLOW_NO_AI=1)"},
    };

    // Registration order is fixed; help lists them alphabetically. The
    // commented lines are the commands still being built: each is enabled
    // here when its constructor lands.
    root->addCommand(NewInitCommand());
    root->addCommand(NewDevCommand());
    root->addCommand(NewDeployCommand());
    root->addCommand(NewLoginCommand());
    root->addCommand(NewLinkCommand());
    root->addCommand(NewWhoamiCommand());
    root->addCommand(NewDbCommand());
    root->addCommand(NewResourcesCommand());
    root->addCommand(NewGenerateCommand());
    root->addCommand(NewAddCommand());
    root->addCommand(NewTestCommand());
    root->addCommand(NewSecretsCommand());
    root->addCommand(NewIndexCommand());
    root->addCommand(NewAiCommand());
    root->addCommand(NewAuthCommand());
    root->addCommand(NewStoreCommand());
    root->addCommand(NewUiCommand());
    root->addCommand(NewFunctionsCommand());
    root->addCommand(NewMigrateCommand());
    return root;
}

}  // namespace commands
