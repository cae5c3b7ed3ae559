// oakhollow add function|lib: grow a project by a Worker service or a shared
// module.

#include <sys/stat.h>
#include <cerrno>

#include <re2/re2.h>

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "project/config.hpp"
#include "project/config_edit.hpp"
#include "project/names.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace commands {

namespace {

// Accepts one letter or digit, or two or more characters that start and end with one and hold only
// letters, digits and hyphens. The name is lowered first, so "API" passes while "-api" and "api-"
// fail.
bool isValidName(const std::string& name) {
    static const RE2 pattern("^[a-z0-9][a-z0-9-]*[a-z0-9]$|^[a-z0-9]$");
    return RE2::FullMatch(util::toLower(name), pattern);
}

// True when anything (a dangling symlink included) sits at path.
bool somethingAt(const std::string& path) {
    struct stat st;
    // lstat is used, so a symlink with a missing target still counts as present. Any error other
    // than ENOENT also counts as present, so the caller refuses instead of writing.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Steps run in order: check the name, require the project config, create services/<name>, refuse
// an existing index.ts, write it, then register it in oakhollow.toml. A registration failure is
// returned after the file has been written.
util::Result<void> addFunction(const std::string& name) {
    // A function is a worker: its name is deployed as written, in lower case.
    if (!isValidName(name) || !project::validName(project::NameKind::Service, name)) {
        return util::fail("invalid name " + util::quote(name) +
                          ": use lower-case letters, digits and hyphens only (e.g. api-gateway)");
    }
    // The config check comes before any directory is created, so a run outside a project creates
    // nothing.
    if (projectConfigMissing()) {
        return util::fail(kNoProjectConfig);
    }
    const std::string dir = "services/" + name;
    if (auto made = util::mkdirAll(dir, 0755); !made) {
        return util::wrapErr("failed to create services/" + name, made.error());
    }
    const std::string path = dir + "/index.ts";
    // The entry module may hold the user's code: never replace it.
    if (somethingAt(path)) {
        return util::fail(path + " already exists");
    }
    // util::format takes C strings, so the name fills both %s slots: for api-gateway the file
    // greets with "Hello from api-gateway!".
    const std::string text = util::format(
        "// Service: %s\n"
        "// Import shared code: import { getDb } from \"@shared/db\"\n"
        "\n"
        "export default {\n"
        "  async fetch(request: Request, env: Record<string, unknown>, ctx: ExecutionContext): Promise<Response> {\n"
        "    return new Response(\"Hello from %s!\");\n"
        "  },\n"
        "};\n",
        name.c_str(), name.c_str());
    if (auto written = util::writeFileAtomic(path, text, 0644); !written) {
        return util::wrapErr("failed to write " + path, written.error());
    }
    // The entry path is passed with the name; a registration error is returned as is, without
    // wrapping.
    if (auto registered = project::AppendServiceToOakhollowToml(name, path); !registered) {
        return registered;
    }
    util::say("✅ Created " + path +
              "\n   Registered in oakhollow.toml: dev, test and deploy run it as a worker of its own, "
              "bound to the others as env." +
              project::serviceBindingName(name) + "\n");
    return util::ok();
}

// A lib is checked against the local pattern only and is never registered in oakhollow.toml: it is
// a single file under shared/, imported through the @shared/ path.
util::Result<void> addLib(const std::string& name) {
    if (!isValidName(name)) {
        return util::fail("invalid name " + util::quote(name) + ": use alphanumeric and hyphens only (e.g. auth)");
    }
    if (projectConfigMissing()) {
        return util::fail(kNoProjectConfig);
    }
    if (auto made = util::mkdirAll("shared", 0755); !made) {
        return util::wrapErr("failed to create shared/", made.error());
    }
    const std::string path = "shared/" + name + ".ts";
    // As for a function, an existing shared/<name>.ts, or a dangling link at that path, is never
    // overwritten.
    if (somethingAt(path)) {
        return util::fail(path + " already exists");
    }
    // The template has three %s slots, so the name is passed three times.
    const std::string text = util::format(
        "// Shared module: %s\n"
        "// Import via: import { ... } from \"@shared/%s\"\n"
        "\n"
        "export function placeholder(): string {\n"
        "  return \"TODO: implement %s\";\n"
        "}\n",
        name.c_str(), name.c_str(), name.c_str());
    if (auto written = util::writeFileAtomic(path, text, 0644); !written) {
        return util::wrapErr("failed to write " + path, written.error());
    }
    util::say("✅ Created " + path + "\n   Import via: import { ... } from \"@shared/" + name + "\"\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewAddCommand() {
    auto add = cli::makeCommand("add", "Add a function or shared lib to your project",
                                "Add new services or shared code to your Oakhollow project.\n"
                                "\n"
                                "  oakhollow add function <name>  — Create a new Worker service\n"
                                "  oakhollow add lib <name>       — Create a shared module in shared/");

    auto function = cli::makeCommand("function [name]", "Add a new Worker function/service",
                                     "Create a new Worker service at services/<name>/index.ts.\n"
                                     "Registers the service in oakhollow.toml for multi-worker projects.\n"
                                     "\n"
                                     "Example:\n"
                                     "  oakhollow add function api-gateway");
    // exact(1) rejects any other count before run is called, so ctx.args[0] is always present in
    // the handler.
    function->args = cli::ArgRule::exact(1);
    function->run = [](cli::Context& ctx) { return addFunction(ctx.args[0]); };
    add->addCommand(std::move(function));

    auto lib = cli::makeCommand("lib [name]", "Add a shared library module",
                                "Create a new shared module at shared/<name>.ts.\n"
                                "Import via: import { ... } from \"@shared/<name>\"\n"
                                "\n"
                                "Example:\n"
                                "  oakhollow add lib auth");
    // As for function, exact(1) guarantees ctx.args[0] exists when the handler runs.
    lib->args = cli::ArgRule::exact(1);
    lib->run = [](cli::Context& ctx) { return addLib(ctx.args[0]); };
    add->addCommand(std::move(lib));
    return add;
}

}  // namespace commands
