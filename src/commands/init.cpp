// oakhollow init: scaffold a new project from a starter template, install its
// npm dependencies once, at the newest releases their ranges allow.

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "commands/commands.hpp"
#include "templates/fs.hpp"
#include "templates/naming.hpp"
#include "templates/render.hpp"
#include "tui/form.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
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

// Every template, listed or not, in the order of the list.
std::vector<std::string> allTemplateNames() {
    std::vector<std::string> names;
    for (const auto& t : kListedTemplates) names.emplace_back(t.name);
    names.emplace_back("blank-neon");
    return names;
}

bool isNeonTemplate(const std::string& name) {
    return util::endsWith(name, "-neon");
}

// The databases a template is written for: the Neon templates hold a
// Postgres entry and no D1, the Worker templates the reverse, and only
// multi-func renders either.
std::vector<std::string> databasesOf(const std::string& templateName) {
    if (templateName == "multi-func") return {"d1", "neon"};
    if (isNeonTemplate(templateName)) return {"neon"};
    return {"d1"};
}

// Checks the template name and the database choice before anything is
// printed or created; an empty database takes the template's own.
util::Result<void> checkChoices(const std::string& templateName, std::string& database) {
    const auto names = allTemplateNames();
    if (std::find(names.begin(), names.end(), templateName) == names.end()) {
        std::string message = "unknown template " + util::quote(templateName);
        auto near = cli::suggestionsFor(templateName, names);
        if (!near.empty()) message += " (did you mean " + util::quote(near[0]) + "?)";
        return util::fail(message + "; templates: " + util::join(names, ", "));
    }
    const auto databases = databasesOf(templateName);
    if (database.empty()) {
        database = databases.front();
        return util::ok();
    }
    if (database != "d1" && database != "neon") {
        return util::fail("unknown database " + util::quote(database) + ": use --db d1 or --db neon");
    }
    if (std::find(databases.begin(), databases.end(), database) == databases.end()) {
        std::vector<std::string> neon;
        std::vector<std::string> d1;
        for (const auto& name : names) {
            (isNeonTemplate(name) ? neon : d1).push_back(name);
        }
        return util::fail("template " + util::quote(templateName) + " does not use " + database +
                          "; valid combinations: --db d1 with " + util::join(d1, ", ") + "; --db neon with " +
                          util::join(neon, ", ") + ", multi-func");
    }
    return util::ok();
}

std::string initLongHelp() {
    std::string help =
        "Initialize a new Oakhollow project with your choice of starter template.\n\nAvailable templates:\n";
    for (const auto& t : kListedTemplates) {
        help += std::string("  • ") + t.help + "\n";
    }
    help += "\nExample:\n  oakhollow init my-app --template=api --db=neon";
    return help;
}

// The newest compatibility date the project's installed runtime supports:
// workerd's version is 1.YYYYMMDD.N, and it accepts dates up to its own.
// Never later than today, never earlier than the templates' date; empty
// when workerd is not installed or its version does not read as a date.
std::string installedRuntimeDate(const std::string& projectDir) {
    auto text = util::readFile(util::joinPath(projectDir, "node_modules/workerd/package.json"));
    if (!text) return "";
    auto version = util::textMember(*text, "version");
    if (!version || version->empty()) return "";
    auto parts = util::split(*version, ".");
    if (parts.size() < 2 || parts[1].size() != 8 ||
        !std::all_of(parts[1].begin(), parts[1].end(), [](unsigned char c) { return std::isdigit(c); })) {
        return "";
    }
    std::string date = parts[1].substr(0, 4) + "-" + parts[1].substr(4, 2) + "-" + parts[1].substr(6, 2);
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
    if (date > today) date = today;
    if (date < templates::kFallbackCompatibilityDate) return "";
    return date;
}

// Moves a freshly written oakhollow.toml to the runtime's newest date.
void raiseCompatibilityDate(const std::string& projectDir) {
    const std::string date = installedRuntimeDate(projectDir);
    if (date.empty() || date == templates::kFallbackCompatibilityDate) return;
    const std::string path = util::joinPath(projectDir, "oakhollow.toml");
    auto text = util::readFile(path);
    if (!text) return;
    const std::string from = std::string("compatibility_date = \"") + templates::kFallbackCompatibilityDate + "\"";
    const auto at = text->find(from);
    if (at == std::string::npos) return;
    std::string updated = *text;
    updated.replace(at, from.size(), "compatibility_date = \"" + date + "\"");
    (void)util::writeFileAtomic(path, updated, 0644);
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

// Runs npm in dir with the CLI's streams; an error for a failed start or a
// non-zero exit ("exit status 1").
//
// npm is silent for most of a minute when its output is not a terminal (a
// pipe, CI): then a progress line every kHeartbeat says it is still at work.
util::Result<void> runNpm(const std::string& dir, std::vector<std::string> args) {
    util::Invocation invocation;
    invocation.argv = {"npm"};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    invocation.dir = dir;
    if (util::isTerminal(1)) return util::runToSuccess(invocation);

    constexpr std::chrono::seconds kHeartbeat{10};
    std::mutex mu;
    std::condition_variable finished;
    bool done = false;
    std::thread heartbeat([&] {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mu);
        while (!finished.wait_for(lock, kHeartbeat, [&] { return done; })) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
            util::say("   ... npm " + args.front() + " still running (" + std::to_string(seconds) + " s)\n");
        }
    });
    auto result = util::runToSuccess(invocation);
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    finished.notify_all();
    heartbeat.join();
    return result;
}

util::Result<void> initProject(const std::string& name, std::string templateName, std::string database) {
    if (templateName.empty()) templateName = "blank";
    if (auto checked = checkChoices(templateName, database); !checked) return checked;
    const std::string workerName = templates::workerNameFor(name);

    util::say("\n🚀 Initializing Oakhollow project: " + name + "\n");
    if (workerName != name) util::say("🏷️  Worker name: " + workerName + "\n");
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
    const bool hadConfig = somethingAt(util::joinPath(name, "oakhollow.toml"));
    auto data = templates::makeTemplateData(workerName, database);
    if (auto done = scaffold(templateRoot, name, data, keptPackageJson); !done) {
        return util::wrapErr("failed to scaffold project", done.error());
    }

    const std::string packageJson = util::joinPath(name, "package.json");
    if (util::pathExists(packageJson)) {
        // One install: with no lock file npm takes the newest release each
        // declared range allows, which is where the project is meant to start
        // (the ranges stay within the majors the template is tested with).
        util::say("📦 Installing dependencies...\n");
        if (auto installed = runNpm(name, {"install", "--no-audit", "--no-fund", "--legacy-peer-deps"}); !installed) {
            return util::fail("npm install failed: " + installed.error().message() + " (run 'npm install' manually)");
        }
        if (!hadConfig) raiseCompatibilityDate(name);
    }

    util::say("\n✅ Project initialized successfully!\n");
    const std::string cd = templates::shellWord(name);
    if (database == "neon") {
        util::say("\nNext steps for Neon:\n  1. cd " + cd + "\n  2. oakhollow db neon create " + workerName +
                  "-db --add-to-config\n  3. oakhollow dev\n");
    } else {
        util::say("\nNext steps:\n  1. cd " + cd + "\n  2. oakhollow dev\n");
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
    // The database is asked only where the template leaves a choice.
    bool askDatabase = !ctx.changed("db");

    if (!askName) {
        if (std::string refused = validateProjectName(name); !refused.empty()) return util::fail(refused);
    }
    if (!askTemplate) {
        // A wrong flag is refused before any question is asked.
        std::string given = database;
        if (auto checked = checkChoices(templateName.empty() ? "blank" : templateName, given); !checked) {
            return checked;
        }
        if (databasesOf(templateName.empty() ? "blank" : templateName).size() < 2) askDatabase = false;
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
    if (!form.empty() || (askDatabase && !askTemplate)) {
        if (!util::isTerminal(0)) {
            return util::fail("standard input is not a terminal, so init cannot ask for its choices; pass " +
                              missingChoices(askName, askTemplate, askDatabase));
        }
    }
    if (!form.empty()) {
        if (auto answered = form.run(0, 1); !answered) return answered;
    }
    if (askDatabase && databasesOf(templateName.empty() ? "blank" : templateName).size() > 1) {
        tui::Form databaseForm;
        databaseForm.addSelect("Select a database", "Which database would you like to use?",
                               {{"Cloudflare D1 (SQLite at Edge)", "d1"}, {"Neon (Serverless Postgres)", "neon"}},
                               &database);
        if (auto answered = databaseForm.run(0, 1); !answered) return answered;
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
