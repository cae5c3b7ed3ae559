#include "wrangler/wrangler_toml.hpp"

#include "util/files.hpp"
#include "util/strings.hpp"
#include "wrangler/bundle.hpp"

namespace wrangler {
namespace {

using util::quote;

constexpr const char* kSharedAliasComment = "# @shared alias: import from shared/ via 'import x from \"@shared/db\"'\n";
constexpr const char* kDeployComment = "# Deploy: oakhollow deploy --env staging | production\n";

// One [[d1_databases]] group per database; under an environment the table
// name carries its prefix ("env.staging.").
void appendD1Groups(std::string& out, const std::vector<project::D1Database>& dbs,
                    const std::string& tablePrefix = "") {
    for (const project::D1Database& db : dbs) {
        out += "[[" + tablePrefix + "d1_databases]]\n";
        out += "binding = " + quote(db.Binding) + "\n";
        out += "database_name = " + quote(db.DatabaseName) + "\n";
        out += "database_id = " + quote(db.DatabaseID) + "\n\n";
    }
}

void appendKVGroups(std::string& out, const std::vector<project::KVNamespace>& namespaces) {
    for (const project::KVNamespace& kv : namespaces) {
        out += "[[kv_namespaces]]\n";
        out += "binding = " + quote(kv.Binding) + "\n";
        out += "id = " + quote(kv.ID) + "\n";
        if (!kv.PreviewID.empty()) out += "preview_id = " + quote(kv.PreviewID) + "\n";
        out += "\n";
    }
}

void appendQueueGroups(std::string& out, const std::vector<project::Queue>& queues) {
    for (const project::Queue& q : queues) {
        out += "[[queues.producers]]\n";
        out += "binding = " + quote(q.Binding) + "\n";
        out += "queue = " + quote(q.Name) + "\n\n";
    }
}

// The [[hyperdrive]] header, binding and id lines. wrangler refuses a
// hyperdrive binding without an id, so each gets a placeholder; for local
// runs the real connection string reaches wrangler through the environment
// (CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_<binding>), never this file.
void appendHyperdriveHead(std::string& out, const project::PostgresDatabase& db) {
    out += "[[hyperdrive]]\n";
    out += "binding = " + quote(db.Binding) + "\n";
    out += "id = " + quote("local-" + db.Binding) + "\n";
}

void appendEnvironment(std::string& out, const std::string& env, const project::OakhollowConfig& cfg) {
    out += "[env." + env + "]\n";
    auto it = cfg.EnvOverrides.find(env);
    const std::vector<project::D1Database>& dbs =
        (it == cfg.EnvOverrides.end() || it->second.empty()) ? cfg.D1Databases : it->second;
    appendD1Groups(out, dbs, "env." + env + ".");
}

}  // namespace

std::string renderWranglerToml(const project::OakhollowConfig& cfg) {
    std::string out;
    out += "name = " + quote(cfg.Name) + "\n";
    out += "main = \"dist/worker.js\"\n";
    out += "compatibility_date = " + quote(cfg.CompatibilityDate) + "\n";
    if (!cfg.CompatibilityFlags.empty()) {
        std::vector<std::string> quoted;
        quoted.reserve(cfg.CompatibilityFlags.size());
        for (const std::string& flag : cfg.CompatibilityFlags) quoted.push_back(quote(flag));
        out += "compatibility_flags = [" + util::join(quoted, ", ") + "]\n";
    }
    out += "\n";
    out += kSharedAliasComment;
    out += "[build]\n";
    out += "command = " + quote(bundleCommandLine(mainBundleArgs(cfg))) + "\n\n";

    appendD1Groups(out, cfg.D1Databases);
    appendKVGroups(out, cfg.KVNamespaces);
    appendQueueGroups(out, cfg.Queues);
    for (const project::PostgresDatabase& db : cfg.PostgresDatabases) {
        appendHyperdriveHead(out, db);
        out += "# For local: set CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_" + db.Binding + " in .env\n";
        out += "# For remote: run 'wrangler hyperdrive create <name> --connection-string=...' and add id here\n\n";
    }

    out += kDeployComment;
    appendEnvironment(out, "staging", cfg);
    appendEnvironment(out, "production", cfg);
    return out;
}

std::string renderWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc) {
    std::string out;
    out += "name = " + quote(cfg.Name + "-" + svc.Name) + "\n";
    out += "main = " + quote("../dist/" + svc.Name + ".js") + "\n";
    out += "compatibility_date = " + quote(cfg.CompatibilityDate) + "\n\n";
    out += "[build]\n";
    out += "command = " + quote(bundleCommandLine(serviceBundleArgs(svc))) + "\n\n";

    appendD1Groups(out, cfg.D1Databases);
    appendKVGroups(out, cfg.KVNamespaces);
    appendQueueGroups(out, cfg.Queues);
    for (const project::PostgresDatabase& db : cfg.PostgresDatabases) {
        appendHyperdriveHead(out, db);
        out += "# Set CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_" + db.Binding + " in .env\n\n";
    }
    return out;
}

util::Result<void> GenerateWranglerToml(const project::OakhollowConfig& cfg, const std::string& outputPath) {
    auto written = util::writeFileAtomic(outputPath, renderWranglerToml(cfg), 0644);
    if (!written) return util::wrapErr("failed to write wrangler.toml", written.error());
    return util::ok();
}

util::Result<void> GenerateWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc,
                                                  const std::string& outputPath) {
    auto written = util::writeFileAtomic(outputPath, renderWranglerTomlForService(cfg, svc), 0644);
    if (!written) return util::wrapErr("failed to write " + outputPath, written.error());
    return util::ok();
}

}  // namespace wrangler
