// oakhollow init: scaffold a new project from a starter template, install its
// npm dependencies and raise them to their latest versions.

#include <sys/stat.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "templates/fs.hpp"
#include "templates/render.hpp"
#include "tui/form.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "util/terminal.hpp"

namespace commands {

namespace {

struct ListedTemplate {
    const char* name;
    const char* label;
    const char* help;
};

// The templates offered in the form and the help, in that order. blank-neon
// is reachable through --template only.
const ListedTemplate kListedTemplates[] = {
    {"blank", "Blank (Minimal Worker)", "blank      - Minimal Worker (default)"},
    {"api", "API (Hono)", "api        - REST API with Hono"},
    {"api-neon", "API + Neon (Hono)", "api-neon   - REST API with Hono and Neon"},
    {"express", "Express.js", "express    - Express.js on Workers"},
    {"express-neon", "Express.js + Neon", "express-neon - Express.js with Neon"},
    {"multi-func", "Multi-Function", "multi-func - Multi-function sharing code"},
    {"cron-neon", "Cron + Neon", "cron-neon  - Scheduled task with Neon"},
    {"webhook-neon", "Webhook + Neon", "webhook-neon - Webhook processor with Neon"},
};

std::string initLongHelp() {
    std::string help =
        "Initialize a new Oakhollow project with your choice of starter template.\n\nAvailable templates:\n";
    for (const auto& t : kListedTemplates) {
        help += std::string("  • ") + t.help + "\n";
    }
    help += "\nExample:\n  oakhollow init my-app --template=api --db=neon";
    return help;
}

// True when anything (a dangling symlink included) sits at path.
bool somethingAt(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Writes the rendered template tree into projectDir. A file whose target
// already exists is left alone with a warning: init never overwrites the
// user's work. Sets keptPackageJson when package.json was one of them.
util::Result<void> scaffold(const std::string& templateRoot, const std::string& projectDir,
                            const templates::TemplateData& data, bool& keptPackageJson) {
    const auto& fs = templates::FS();
    return fs.walk(templateRoot, [&](const std::string& path, bool isDir) -> util::Result<void> {
        if (path == templateRoot) {
            return util::ok();
        }
        const std::string rel = path.substr(templateRoot.size() + 1);
        // Paths as the user reads them: "src/index.ts" for init ".".
        const std::string target = projectDir == "." ? rel : util::joinPath(projectDir, rel);
        if (isDir) {
            return util::mkdirAll(target, 0755);
        }
        auto content = fs.readFile(path);
        if (!content) {
            return util::fail(content.error());
        }
        auto tmpl = templates::Template::parse(rel, *content);
        if (!tmpl) {
            return util::wrapErr("failed to parse template " + rel, tmpl.error());
        }
        auto rendered = tmpl->execute(data);
        if (!rendered) {
            return util::wrapErr("failed to execute template " + rel, rendered.error());
        }
        if (somethingAt(target)) {
            util::warn(target + " already exists, left unchanged");
            if (rel == "package.json") {
                keptPackageJson = true;
            }
            return util::ok();
        }
        return util::writeFileAtomic(target, *rendered, 0644);
    });
}

// The argument list for raising every dependency to the newest release its
// declared range allows, or an error text when package.json does not decode.
// Taking plain @latest instead crosses major versions the template was never
// tested with: the Workers test pool and vitest drift apart between majors
// and the scaffolded project's own tests stop running.
util::Result<std::vector<std::string>> latestPackages(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return util::fail(e.what());
    }
    if (!doc.is_object() && !doc.is_null()) {
        return util::fail("cannot decode " + std::string(doc.type_name()) + " into package.json");
    }
    std::vector<std::string> packages;
    for (const char* key : {"dependencies", "devDependencies"}) {
        if (!doc.is_object() || !doc.contains(key) || doc[key].is_null()) {
            continue;
        }
        const auto& deps = doc[key];
        if (!deps.is_object()) {
            return util::fail(std::string("cannot decode ") + deps.type_name() + " into field \"" + key + "\"");
        }
        for (auto it = deps.begin(); it != deps.end(); ++it) {
            if (!it.value().is_string()) {
                return util::fail(std::string("cannot decode ") + it.value().type_name() + " into field \"" + key +
                                  "." + it.key() + "\"");
            }
            const std::string range = util::trim(it.value().get<std::string>());
            packages.push_back(it.key() + "@" + (range.empty() || range == "*" ? "latest" : range));
        }
    }
    return packages;
}

// Runs npm in dir with the CLI's streams; an error for a failed start or a
// non-zero exit ("exit status 1").
util::Result<void> runNpm(const std::string& dir, std::vector<std::string> args) {
    util::Invocation invocation;
    invocation.argv = {"npm"};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    invocation.dir = dir;
    return util::runToSuccess(invocation);
}

util::Result<void> initProject(const std::string& name, std::string templateName, std::string database) {
    if (templateName.empty()) templateName = "blank";
    if (database.empty()) database = "d1";

    util::say("\n🚀 Initializing Oakhollow project: " + name + "\n");
    util::say("📦 Using template: " + templateName + "\n");
    util::say("🗄️  Using database: " + database + "\n");

    const std::string templateRoot = "templates/" + templateName;
    if (auto listing = templates::FS().readDir(templateRoot); !listing) {
        return util::fail("template '" + templateName + "' not found: " + listing.error().message());
    }

    if (auto made = util::mkdirAll(name, 0755); !made) {
        return util::wrapErr("failed to create project directory", made.error());
    }

    bool keptPackageJson = false;
    auto data = templates::makeTemplateData(name, database);
    if (auto done = scaffold(templateRoot, name, data, keptPackageJson); !done) {
        return util::wrapErr("failed to scaffold project", done.error());
    }

    const std::string packageJson = util::joinPath(name, "package.json");
    if (util::pathExists(packageJson)) {
        util::say("📦 Installing dependencies...\n");
        if (auto installed = runNpm(name, {"install", "--legacy-peer-deps"}); !installed) {
            return util::fail("npm install failed: " + installed.error().message() + " (run 'npm install' manually)");
        }

        util::say("🔄 Updating all dependencies to latest versions...\n");
        if (keptPackageJson) {
            // The package.json is the user's own: raising its ranges to the
            // latest majors would rewrite their file.
            util::warn("Kept the existing package.json; its dependencies were not updated");
        } else if (auto text = util::readFile(packageJson); !text) {
            util::warn("Failed to read package.json for update: " + text.error().message());
        } else if (auto packages = latestPackages(*text); !packages) {
            util::warn("Failed to parse package.json: " + packages.error().message());
        } else if (!packages->empty()) {
            std::vector<std::string> args = {"install"};
            args.insert(args.end(), packages->begin(), packages->end());
            args.push_back("--legacy-peer-deps");
            if (auto updated = runNpm(name, args); !updated) {
                util::warn("Failed to update dependencies: " + updated.error().message());
            } else {
                util::say("✨ All dependencies updated to latest!\n");
            }
        }
    }

    util::say("\n✅ Project initialized successfully!\n");
    if (database == "neon") {
        util::say("\nNext steps for Neon:\n  1. cd " + name + "\n  2. oakhollow db neon create " + name +
                  "-db --add-to-config\n  3. oakhollow dev\n");
    } else {
        util::say("\nNext steps:\n  1. cd " + name + "\n  2. oakhollow dev\n");
    }
    return util::ok();
}

// The form's check of a project name, also applied to a name given as an
// argument: an empty name would scaffold into the working directory.
std::string validateProjectName(const std::string& name) {
    return name.empty() ? std::string("project name cannot be empty") : std::string();
}

// Names what the user has to pass when the form cannot be shown.
std::string missingChoices(bool name, bool templateName, bool database) {
    std::vector<std::string> parts;
    if (name) parts.push_back("the project name as an argument");
    if (templateName) parts.push_back("--template <name>");
    if (database) parts.push_back("--db <d1|neon>");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

util::Result<void> runInit(cli::Context& ctx) {
    std::string name = ctx.args.empty() ? std::string() : ctx.args[0];
    std::string templateName = ctx.getString("template");
    std::string database = ctx.getString("db");

    const bool askName = ctx.args.empty();
    const bool askTemplate = !ctx.changed("template");
    const bool askDatabase = !ctx.changed("db");

    if (!askName) {
        if (std::string refused = validateProjectName(name); !refused.empty()) return util::fail(refused);
    }
    tui::Form form;
    if (askName) form.addInput("Project Name", "What is the name of your new project?", &name, validateProjectName);
    if (askTemplate) {
        std::vector<tui::FormOption> options;
        for (const auto& t : kListedTemplates) {
            options.push_back({t.label, t.name});
        }
        form.addSelect("Pick a starter template", "Choose a template to bootstrap your project", options, &templateName,
                       10);
    }
    if (askDatabase) {
        form.addSelect("Select a database", "Which database would you like to use?",
                       {{"Cloudflare D1 (SQLite at Edge)", "d1"}, {"Neon (Serverless Postgres)", "neon"}}, &database);
    }
    if (!form.empty()) {
        if (!util::isTerminal(0)) {
            return util::fail("standard input is not a terminal, so init cannot ask for its choices; pass " +
                              missingChoices(askName, askTemplate, askDatabase));
        }
        if (auto answered = form.run(0, 1); !answered) {
            return answered;
        }
    }
    return initProject(name, templateName, database);
}

}  // namespace

std::unique_ptr<cli::Command> NewInitCommand() {
    auto cmd = cli::makeCommand("init [project-name]", "Initialize a new Oakhollow project", initLongHelp());
    cmd->args = cli::ArgRule::atMost(1);
    cmd->flags = {
        {"template", 't', cli::FlagType::String, "blank", "Starter template to use"},
        {"db", 0, cli::FlagType::String, "", "Database to use (d1, neon)"},
    };
    cmd->run = runInit;
    return cmd;
}

}  // namespace commands
