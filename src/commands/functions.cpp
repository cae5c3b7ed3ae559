/*
 * Implements the community functions command group. push reads a local TypeScript source and fills
 * a CommunityFunction from flags, a derived name, an optional oakhollow.json and an optional
 * README. It then sends the function with the stored API key, and publish promotes a draft by id
 * or slug. pull and install fetch a function and write its files into a folder named by its slug,
 * which is first checked as one plain path element. NewFunctionsCommand attaches the four run
 * functions, their argument rules and flags to one parent command.
 */
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "platform/client.hpp"
#include "project/config_edit.hpp"
#include "project/credentials.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace commands {

namespace {

const char* const kNotLoggedIn = "not logged in. Run 'oakhollow login' first";

/// A slug names a directory we create and write into, so it must be one plain
/// path element: anything else could reach outside the intended folder.
util::Result<void> checkSlug(const std::string& slug) {
    // Examples: "stripe-checkout" passes; "", ".", "..", "a/b", "a\\b" and a slug holding CR, LF
    // or NUL are refused.
    bool plain = !slug.empty() && slug != "." && slug != ".." && slug.find_first_of("/\\\r\n") == std::string::npos &&
                 slug.find('\0') == std::string::npos;
    if (!plain) return util::fail("invalid function slug " + util::quote(slug) + ": must be a single path element");
    return util::ok();
}

/// Writes a fetched function into dir: index.ts (its failure is returned)
/// and, when the function has one, README.md (its failure is ignored).
util::Result<void> writeFunction(const std::string& dir, const platform::CommunityFunction& fn) {
    auto made = util::mkdirAll(dir, 0755);
    if (!made) return util::fail(made.error());
    // index.ts is written only after the directory exists; a failure here stops before README.md
    // is touched.
    auto written = util::writeFileAtomic(util::joinPath(dir, "index.ts"), fn.Code, 0644);
    if (!written) return util::fail(written.error());
    if (!fn.Readme.empty()) (void)util::writeFileAtomic(util::joinPath(dir, "README.md"), fn.Readme, 0644);
    return util::ok();
}

/// The function's name when --name is not given: its folder, or the working
/// directory's name for a file at the top or directly in src/.
util::Result<std::string> defaultName(const std::string& sourceFile) {
    // Examples: "fns/stripe/index.ts" gives "stripe"; "index.ts" has dirName ".", and
    // "src/index.ts" or "lib/src/index.ts" end in "src", so these take the working directory's
    // last element.
    std::string name = util::baseName(util::dirName(sourceFile));
    if (name == "." || name == "src") {
        auto cwd = util::currentDir();
        if (!cwd) return util::fail(cwd.error());
        name = util::baseName(*cwd);
    }
    return name;
}

/// Applies the first readable oakhollow.json (next to the source, then in
/// the working directory) to fn.
util::Result<void> applyManifest(const std::string& sourceDir, platform::CommunityFunction& fn) {
    // When sourceDir is "." both candidates name the same file. An unreadable candidate is
    // skipped, but a readable one that fails to parse returns an error without trying the next.
    std::vector<std::string> candidates = {util::joinPath(sourceDir, "oakhollow.json"), "oakhollow.json"};
    for (const auto& candidate : candidates) {
        auto text = util::readFile(candidate);
        if (!text) continue;
        auto manifest = util::parseJson(*text);
        if (!manifest) return util::wrapErr("invalid oakhollow.json", manifest.error());
        // A manifest that is JSON null counts as present and leaves fn unchanged.
        if (manifest->is_null()) return util::ok();
        if (!manifest->is_object()) {
            return util::wrapErr("invalid oakhollow.json", util::Error(util::notAnObjectError(manifest->type())));
        }
        // The whole object, name and description included, is kept as the config schema.
        fn.ConfigSchema = *manifest;
        auto take = [&](const char* key, std::string& out) {
            auto it = manifest->find(key);
            // Only non-empty string values replace a field, so a missing key, an empty string or a
            // non-string keeps what the flags or defaults set.
            if (it != manifest->end() && it->is_string() && !it->get<std::string>().empty()) {
                out = it->get<std::string>();
            }
        };
        take("name", fn.Name);
        take("description", fn.Description);
        take("type", fn.Category);
        return util::ok();
    }
    return util::ok();
}

util::Result<void> runPush(cli::Context& ctx) {
    // With no argument the conventional entry file is used.
    std::string sourceFile = ctx.args.empty() ? "src/index.ts" : ctx.args[0];
    auto code = util::readFile(sourceFile);
    if (!code) return util::wrapErr("failed to read " + sourceFile, code.error());

    // The file is read before the key is checked, so a missing source is reported even when not
    // logged in.
    std::string apiKey = project::GetAPIKey();
    if (apiKey.empty()) return util::fail(kNotLoggedIn);

    platform::CommunityFunction fn;
    fn.Name = ctx.getString("name");
    if (fn.Name.empty()) {
        auto name = defaultName(sourceFile);
        if (!name) return util::fail(name.error());
        fn.Name = *name;
    }
    fn.Description = ctx.getString("description");
    fn.Category = ctx.getString("category");
    fn.Code = *code;
    fn.Tags = ctx.getStringList("tags");
    fn.Language = "typescript";
    fn.Runtime = "cloudflare-worker";

    std::string sourceDir = util::dirName(sourceFile);
    // Applied after the flags, so a manifest's name, description or type overrides --name,
    // --description and --category.
    auto manifest = applyManifest(sourceDir, fn);
    if (!manifest) return manifest;

    // The README is optional: a read failure leaves Readme empty and the push goes on.
    if (auto readme = util::readFile(util::joinPath(sourceDir, "README.md"))) fn.Readme = *readme;

    util::say("🚀 Pushing function '" + fn.Name + "' to Oakhollow...\n");
    auto pushed = platform::CommunityPush(apiKey, fn);
    if (!pushed) return util::fail(pushed.error());

    // Slug, status and id come from the server and pass through util::printable before printing.
    util::say("✅ Pushed successfully!\n   Slug: " + util::printable(pushed->Slug) + "\n   Status: " +
              util::printable(pushed->Status) + "\n   Admin URL: " + std::string(platform::kAdminDashboardURL) +
              "/functions/edit/" + util::printable(pushed->ID) + "\n");
    return util::ok();
}

util::Result<void> runPublish(cli::Context& ctx) {
    std::string apiKey = project::GetAPIKey();
    if (apiKey.empty()) return util::fail(kNotLoggedIn);
    // at(0) relies on the exact(1) argument rule set in NewFunctionsCommand.
    const std::string& idOrSlug = ctx.args.at(0);
    util::say("🚀 Publishing function " + idOrSlug + "...\n");
    auto published = platform::CommunityPublish(apiKey, idOrSlug);
    // The registry's error is returned as is, without a prefix.
    if (!published) return published;
    util::say("✅ Published successfully!\n");
    return util::ok();
}

util::Result<void> runPull(cli::Context& ctx) {
    // Exactly two parts are required: "alice/stripe-checkout" gives ["alice", "stripe-checkout"],
    // while "alice/a/b" gives three parts and is refused.
    auto parts = util::split(ctx.args.at(0), "/");
    if (parts.size() != 2) return util::fail("invalid format. Use: username/slug (e.g. alice/stripe-checkout)");
    const std::string& username = parts[0];
    const std::string& slug = parts[1];
    // The slug names the folder we write into; refuse it before fetching.
    auto safe = checkSlug(slug);
    if (!safe) return safe;

    util::say("📥 Pulling " + username + "/" + slug + "...\n");
    auto fn = platform::CommunityPull(username, slug);
    if (!fn) return util::fail(fn.error());

    // The folder is created relative to the working directory, as ./slug.
    auto written = writeFunction(slug, *fn);
    if (!written) return written;
    util::say("✅ Pulled to ./" + slug + "/\n");
    return util::ok();
}

util::Result<void> runInstall(cli::Context& ctx) {
    const std::string& arg = ctx.args.at(0);
    std::string username;
    std::string slug;
    // Examples: "@alice/stripe" gives username "alice" and slug "stripe"; "stripe" has no slash,
    // so username stays empty.
    if (arg.find('/') != std::string::npos) {
        auto parts = util::split(arg, "/");
        username = parts[0];
        if (!username.empty() && username[0] == '@') username.erase(0, 1);
        slug = parts[1];
    } else {
        slug = arg;
        util::say("🔍 Searching for function '" + slug + "'...\n");
    }

    // An empty username selects the lookup by slug alone; otherwise the user-and-slug lookup is
    // used.
    auto fn = username.empty() ? platform::CommunityPullNoAuth(slug) : platform::CommunityPull(username, slug);
    if (!fn) return util::fail(fn.error());

    util::say("📥 Installing " + util::printable(fn->AuthorUsername) + "/" + util::printable(fn->Slug) + "...\n");
    // The slug checked is the one the registry returned, since it, not the argument, names the
    // folder under services/.
    auto safe = checkSlug(fn->Slug);
    if (!safe) return safe;

    std::string dir = "services/" + fn->Slug;
    auto written = writeFunction(dir, *fn);
    if (!written) return written;

    // A failed registration only warns: the files already written stay, and the command still
    // succeeds.
    auto registered = project::AppendServiceToOakhollowToml(fn->Slug, dir + "/index.ts");
    if (!registered) {
        util::warn("Warning: Failed to register in oakhollow.toml: " + registered.error().message());
    }
    util::say("✅ Installed to " + dir + "\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewFunctionsCommand() {
    auto functions = cli::makeCommand("functions", "Manage community functions",
                                      "Create, push, pull, and publish community functions in the Oakhollow registry.\n"
                                      "Functions are reusable units of logic that can be shared across the community.");

    auto push = cli::makeCommand("push [file]", "Push a local function to the Oakhollow community registry (as draft)");
    // The source file argument is optional; runPush falls back to src/index.ts.
    push->args = cli::ArgRule::atMost(1);
    push->flags = {
        {"name", 0, cli::FlagType::String, "", "Name of the function", false},
        {"category", 0, cli::FlagType::String, "utility", "Category (auth, payments, ai, etc.)", false},
        {"description", 0, cli::FlagType::String, "A reusable Oakhollow function", "Short description", false},
        {"tags", 0, cli::FlagType::StringList, "", "Comma-separated tags", false},
    };
    // pull, publish and install take exactly one argument, so their run functions index args[0]
    // with at(0).
    push->run = runPush;
    functions->addCommand(std::move(push));

    auto pull = cli::makeCommand("pull [username/slug]", "Pull a function's source code from the community registry");
    pull->args = cli::ArgRule::exact(1);
    pull->run = runPull;
    functions->addCommand(std::move(pull));

    auto publish = cli::makeCommand("publish [id-or-slug]", "Publish a draft function to the community registry");
    publish->args = cli::ArgRule::exact(1);
    publish->run = runPublish;
    functions->addCommand(std::move(publish));

    auto install = cli::makeCommand("install [username/slug]", "Install a community function into your project");
    install->args = cli::ArgRule::exact(1);
    install->run = runInstall;
    functions->addCommand(std::move(install));

    return functions;
}

}  // namespace commands
