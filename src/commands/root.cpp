/*
 * Builds the CLI's command tree. The root command carries the build-stamped version text, a
 * persistent --no-ai flag and a locateProject hook. Commands that work on a project are tagged
 * with a cli::ProjectNeed as they are registered: onProject tags a whole command, and
 * onProjectSubs tags only the named children of a group. locateProject turns a need into a
 * project::enterProjectRoot call and passes true only for ProjectOrWrangler.
 */
#include <initializer_list>

#include "commands/commands.hpp"
#include "project/root.hpp"

// The stamp written at configure time (cmake/BuildStamp.cmake).
#include "build_stamp.hpp"

namespace commands {

namespace {

// Marks a command as working on a project; see cli::ProjectNeed.
std::unique_ptr<cli::Command> onProject(std::unique_ptr<cli::Command> cmd,
                                        cli::ProjectNeed need = cli::ProjectNeed::Project) {
    // Overwrites whatever need the command's constructor set. The default is ProjectNeed::Project.
    cmd->needsProject = need;
    return cmd;
}

// Marks the named subcommands of a group as working on a project.
std::unique_ptr<cli::Command> onProjectSubs(std::unique_ptr<cli::Command> group,
                                            std::initializer_list<const char*> names) {
    // Matches only direct children, by exact name. A listed name with no matching child is
    // ignored. Children that are not listed keep their own setting, and a duplicate name just sets
    // the same value again.
    for (const auto& sub : group->commands()) {
        for (const char* name : names) {
            if (sub->name() == name) sub->needsProject = cli::ProjectNeed::Project;
        }
    }
    return group;
}

// Maps the need to the flag enterProjectRoot takes: true for ProjectOrWrangler, false for any
// other need.
util::Result<void> locateProject(cli::ProjectNeed need) {
    return project::enterProjectRoot(need == cli::ProjectNeed::ProjectOrWrangler);
}

}  // namespace

// Yields "<version> (commit: <commit>, built: <date>)" from the three macros in build_stamp.hpp.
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
    root->locateProject = locateProject;
    root->persistentFlags = {
        {"no-ai", 0, cli::FlagType::Bool, "false",
         "Run without AI: no deploy pre-flight check or failure analysis, no self-healing (or OAKHOLLOW_NO_AI=1)"},
    };

    // Registration order is fixed; help lists them alphabetically. The
    // commented lines are the commands still being built: each is enabled
    // here when its constructor lands.
    root->addCommand(NewInitCommand());
    // dev is the only command here tagged ProjectOrWrangler, so locateProject passes true to
    // enterProjectRoot for it.
    root->addCommand(onProject(NewDevCommand(), cli::ProjectNeed::ProjectOrWrangler));
    root->addCommand(onProject(NewDeployCommand()));
    root->addCommand(NewLoginCommand());
    root->addCommand(NewLinkCommand());
    root->addCommand(NewWhoamiCommand());
    // In the db group, only migrate and pull are tagged as needing a project. The other db
    // subcommands are left as their constructor made them.
    root->addCommand(onProjectSubs(NewDbCommand(), {"migrate", "pull"}));
    // The resources group is tagged as a whole, not its create child.
    root->addCommand(onProject(NewResourcesCommand()));
    root->addCommand(onProject(NewGenerateCommand()));
    root->addCommand(onProject(NewAddCommand()));
    root->addCommand(onProject(NewTestCommand()));
    root->addCommand(onProject(NewSecretsCommand()));
    root->addCommand(onProject(NewIndexCommand()));
    root->addCommand(NewAiCommand());
    root->addCommand(NewAuthCommand());
    root->addCommand(NewStoreCommand());
    root->addCommand(NewUiCommand());
    root->addCommand(NewFunctionsCommand());
    root->addCommand(NewMigrateCommand());
    return root;
}

}  // namespace commands
