/*
 * Provisions D1 databases in four steps. ProvisionCloudflareResources picks one list with
 * chosenList and skips entries whose ID isPlaceholderID accepts as real. It creates each remaining
 * database through createD1, which runs wrangler and pulls the new ID out of its output with
 * firstUUID. It then stores that ID in the configuration in memory and, through
 * updateConfigDatabaseID, in oakhollow.toml. The ID check and the output scan share one regex.
 */
#include "wrangler/provision.hpp"

#include <re2/re2.h>

#include "project/config_edit.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "wrangler/toolchain.hpp"

namespace wrangler {

namespace {

// Lower-case hexadecimal only and not anchored: it recognises real IDs and
// finds the new ID in wrangler's output. Compiled once, on first use.
const RE2& uuidRe() {
    static const RE2 re("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}");
    return re;
}

// The list to provision and where it stands in oakhollow.toml: the
// environment's own D1 list when it has entries, else the top level's.
std::pair<std::vector<project::D1Database>*, std::string> chosenList(project::OakhollowConfig& cfg,
                                                                     const std::string& env) {
    // An empty env skips the lookup. If env "staging" has its own list but that list is empty, the
    // result is the top-level list with the path "d1_databases". The path must match the returned
    // list, because updateConfigDatabaseID edits the block that path names.
    project::Environment* own = env.empty() ? nullptr : cfg.environment(env);
    if (own != nullptr && own->DeclaresD1 && !own->D1Databases.empty()) {
        return {&own->D1Databases, "env." + env + ".d1_databases"};
    }
    return {&cfg.D1Databases, "d1_databases"};
}

}  // namespace

bool isPlaceholderID(const std::string& id) {
    // Empty counts as a placeholder, so an entry without an ID gets a database created.
    if (id.empty()) return true;
    const std::string trimmed = util::trim(id);
    // The prefix and word checks use the trimmed ID. The UUID search below is unanchored, so an ID
    // with a lower-case UUID anywhere in it counts as real. Upper-case hex never matches, so such
    // an ID is treated as a placeholder.
    if (util::startsWith(trimmed, "YOUR_") || util::startsWith(trimmed, "your_")) return true;
    if (trimmed == "local-mock" || trimmed == "oakhollow-local" || trimmed == "local") return true;
    return !RE2::PartialMatch(id, uuidRe());
}

std::string firstUUID(const std::string& text) {
    re2::StringPiece match;
    // With one submatch slot, match receives the whole matched span, which is the first UUID in
    // the text. No match gives empty text, and createD1 treats that as a failure.
    if (!uuidRe().Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) return "";
    return std::string(match.data(), match.size());
}

util::Result<std::string> createD1(const std::string& projectRoot, const std::string& name) {
    util::Invocation invocation = wranglerInvocation(projectRoot, {"d1", "create", name});
    // Standard output is captured, so a question wrangler might ask would be
    // invisible and wait forever: give it no input to wait on.
    invocation.in = util::Stream::Null;
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Inherit;
    auto ran = util::runProcess(invocation);
    // A launch failure and a non-zero exit are reported separately, both prefixed "wrangler d1
    // create". Standard error has already reached the user.
    if (!ran) return util::wrapErr("wrangler d1 create", ran.error());
    if (!ran->success()) return util::wrapErr("wrangler d1 create", util::Error(ran->describe()));
    std::string id = firstUUID(ran->out);
    if (id.empty()) return util::fail("could not parse database ID from wrangler output");
    return id;
}

util::Result<void> updateConfigDatabaseID(const std::string& projectRoot, const std::string& arrayPath,
                                          const std::string& binding, const std::string& newID) {
    const std::string path = util::joinPath(projectRoot, "oakhollow.toml");
    // The file is read fresh on every call, so each update in one run builds on the previous write
    // rather than on an old copy.
    auto content = util::readFile(path);
    if (!content) return util::fail(content.error());
    auto text = project::setEntryString(*content, arrayPath, binding, "database_id", newID);
    if (!text) return util::fail(text.error());
    return util::writeFileAtomic(path, *text, 0644);
}

util::Result<void> ProvisionCloudflareResources(project::OakhollowConfig& cfg, const std::string& env,
                                                const std::string& projectRoot) {
    bool rewritten = false;
    auto [list, arrayPath] = chosenList(cfg, env);
    for (project::D1Database& db : *list) {
        // Entries that already have a real ID are left alone, so running again after a partial run
        // creates only what is still missing.
        if (!isPlaceholderID(db.DatabaseID)) continue;
        util::say("   D1 (" + db.Binding + "): creating " + util::quote(db.DatabaseName) + " in your account...\n");
        auto id = createD1(projectRoot, db.DatabaseName);
        if (!id) return util::wrapErr("D1 create failed for " + db.DatabaseName, id.error());

        // The ID goes into cfg before the file is written, so even if the write fails, the rest of
        // this run uses the new database.
        db.DatabaseID = *id;
        util::say("   \u2713 Created D1 " + util::quote(db.DatabaseName) + " \u2192 " + *id + "\n");
        if (auto updated = updateConfigDatabaseID(projectRoot, arrayPath, db.Binding, *id); !updated) {
            util::say("   \u26a0 Could not update oakhollow.toml: " + updated.error().message() +
                      " (ID saved for this run)\n");
            // A failed write only warns and the loop goes on. "Updated oakhollow.toml" is printed
            // once, and only if at least one write succeeded.
            continue;
        }
        rewritten = true;
    }
    if (rewritten) util::say("   \u2713 Updated oakhollow.toml\n");
    return util::ok();
}

}  // namespace wrangler
