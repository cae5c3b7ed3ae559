#include "wrangler/wrangler_toml.hpp"

#include <algorithm>
#include <cstdio>

#include "project/config_wrangler_keys.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "wrangler/bundle.hpp"

namespace wrangler {
namespace {

using project::inlineArray;
using project::inlineTable;
using project::toEntries;
using project::TomlEntries;
using project::tomlKey;
using project::tomlQuote;

constexpr const char* kSharedAliasComment = "# @shared alias: import from shared/ via 'import x from \"@shared/db\"'\n";
constexpr const char* kDeployComment = "# Deploy: oakhollow deploy --env staging | production\n";

// What differs between the workers of one project.
struct Worker {
    std::string Name;         // deployed name at the top level
    std::string ServiceName;  // empty for the main worker
    std::string Main;         // the file wrangler loads
    std::string Prefix;       // from the generated file to the project root
    std::string Entry;        // the worker's own source entry
    std::vector<std::string> BundleArgs;
};

void appendLines(std::string& out, const TomlEntries& entries) {
    for (const auto& e : entries) out += e.Key + " = " + e.Value + "\n";
}

// wrangler refuses a hyperdrive binding without an id, so each gets a
// placeholder; for local runs the real connection string reaches wrangler
// through CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_<binding>, never
// this file.
TomlEntries hyperdriveEntries(const project::PostgresDatabase& db) {
    return {{"binding", tomlQuote(db.Binding)}, {"id", tomlQuote("local-" + db.Binding)}};
}

// Service bindings of one worker: every other worker of the project, then
// the project's own wrangler-form bindings. envSuffix names the deployed
// workers of an environment ("-staging").
std::vector<TomlEntries> serviceBindings(const project::OakhollowConfig& cfg, const Worker& w,
                                         const std::string& envSuffix) {
    std::vector<TomlEntries> out;
    for (const project::Service& svc : cfg.Services) {
        if (svc.Name == w.ServiceName) continue;
        out.push_back({{"binding", tomlQuote(project::serviceBindingName(svc.Name))},
                       {"service", tomlQuote(cfg.Name + "-" + svc.Name + envSuffix)}});
    }
    out.insert(out.end(), cfg.ServiceBindings.begin(), cfg.ServiceBindings.end());
    return out;
}

TomlEntries queuesTable(const project::OakhollowConfig& cfg) {
    TomlEntries t;
    if (!cfg.Queues.empty()) {
        std::vector<TomlEntries> producers;
        for (const project::Queue& q : cfg.Queues) producers.push_back(toEntries(q));
        t.push_back({"producers", inlineArray(producers)});
    }
    t.insert(t.end(), cfg.QueuesExtra.begin(), cfg.QueuesExtra.end());
    return t;
}

bool isNonInherited(const std::string& key) {
    const auto& keys = project::wrangler_keys::kNonInheritedKeys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool declares(const project::Environment& env, const std::string& key) {
    return std::any_of(env.Extra.begin(), env.Extra.end(), [&](const auto& e) { return e.Key == key; });
}

// Folders the bundle reads, relative to the generated file, that exist.
std::vector<std::string> watchDirs(const Worker& w, const std::string& entry) {
    std::vector<std::string> dirs;
    auto add = [&](const std::string& dir) {
        if (dir.empty() || dir == "." || !util::isDirectory(dir)) return;
        const std::string rel = w.Prefix + dir;
        if (std::find(dirs.begin(), dirs.end(), rel) == dirs.end()) dirs.push_back(rel);
    };
    for (const char* dir : {"src", "shared", "services"}) add(dir);
    add(util::dirName(entry));
    return dirs;
}

void appendEnvironment(std::string& out, const project::OakhollowConfig& cfg, const Worker& w,
                       const project::Environment& env) {
    const std::string prefix = "env." + tomlKey(env.Name);
    out += "[" + prefix + "]\n";
    if (w.ServiceName.empty() && !env.WorkerName.empty()) out += "name = " + tomlQuote(env.WorkerName) + "\n";
    appendLines(out, env.Extra);

    // Keys wrangler does not inherit: the environment's own, else the top
    // level's repeated.
    auto repeat = [&](const std::string& key, const std::string& value) {
        if (!declares(env, key)) out += key + " = " + value + "\n";
    };
    if (env.DeclaresVars) {
        out += "vars = " + inlineTable(toEntries(env.Vars)) + "\n";
    } else if (!cfg.Vars.empty()) {
        out += "vars = " + inlineTable(toEntries(cfg.Vars)) + "\n";
    }
    if (!cfg.KVNamespaces.empty()) {
        std::vector<TomlEntries> kv;
        for (const auto& ns : cfg.KVNamespaces) kv.push_back(toEntries(ns));
        repeat("kv_namespaces", inlineArray(kv));
    }
    if (TomlEntries queues = queuesTable(cfg); !queues.empty()) repeat("queues", inlineTable(queues));
    std::vector<TomlEntries> hyperdrive;
    for (const auto& db : cfg.PostgresDatabases) hyperdrive.push_back(hyperdriveEntries(db));
    hyperdrive.insert(hyperdrive.end(), cfg.HyperdriveBindings.begin(), cfg.HyperdriveBindings.end());
    if (!hyperdrive.empty()) repeat("hyperdrive", inlineArray(hyperdrive));
    if (auto services = serviceBindings(cfg, w, "-" + env.Name); !services.empty()) {
        repeat("services", inlineArray(services));
    }
    for (const auto& e : cfg.Extra) {
        if (isNonInherited(e.Key)) repeat(e.Key, e.Value);
    }
    out += "\n";

    // The legacy per-environment lists win: provisioning writes new IDs there.
    auto own = cfg.EnvOverrides.find(env.Name);
    const auto& dbs = own != cfg.EnvOverrides.end() && !own->second.empty() ? own->second
                      : env.DeclaresD1                                      ? env.D1Databases
                                                                            : cfg.D1Databases;
    for (const project::D1Database& db : dbs) {
        out += "[[" + prefix + ".d1_databases]]\n";
        appendLines(out, toEntries(db));
        out += "\n";
    }
}

std::string render(const project::OakhollowConfig& cfg, const Worker& w) {
    std::string out = std::string(kGeneratedMarker) + "\n";
    out += "name = " + tomlQuote(w.Name) + "\n";
    out += "main = " + tomlQuote(w.Main) + "\n";
    out += "compatibility_date = " + tomlQuote(cfg.CompatibilityDate) + "\n";
    if (!cfg.CompatibilityFlags.empty()) {
        std::vector<std::string> quoted;
        quoted.reserve(cfg.CompatibilityFlags.size());
        for (const std::string& flag : cfg.CompatibilityFlags) quoted.push_back(tomlQuote(flag));
        out += "compatibility_flags = [" + util::join(quoted, ", ") + "]\n";
    }
    appendLines(out, cfg.Extra);
    out += "\n";
    out += kSharedAliasComment;
    out += "[build]\n";
    if (!cfg.Build.empty() && w.ServiceName.empty()) {
        // The project's own build step stands instead of the bundler.
        appendLines(out, cfg.Build);
        out += "\n";
    } else {
        out += "command = " + tomlQuote(bundleCommandLine(w.BundleArgs)) + "\n";
        std::vector<std::string> dirs;
        for (const std::string& dir : watchDirs(w, w.Entry)) {
            dirs.push_back(tomlQuote(dir));
        }
        if (!dirs.empty()) out += "watch_dir = [" + util::join(dirs, ", ") + "]\n";
        out += "\n";
    }

    for (const project::D1Database& db : cfg.D1Databases) {
        out += "[[d1_databases]]\n";
        appendLines(out, toEntries(db));
        out += "\n";
    }
    for (const project::KVNamespace& kv : cfg.KVNamespaces) {
        out += "[[kv_namespaces]]\n";
        appendLines(out, toEntries(kv));
        out += "\n";
    }
    if (!cfg.QueuesExtra.empty()) {
        out += "[queues]\n";
        appendLines(out, cfg.QueuesExtra);
        out += "\n";
    }
    for (const project::Queue& q : cfg.Queues) {
        out += "[[queues.producers]]\n";
        appendLines(out, toEntries(q));
        out += "\n";
    }
    for (const project::PostgresDatabase& db : cfg.PostgresDatabases) {
        out += "[[hyperdrive]]\n";
        appendLines(out, hyperdriveEntries(db));
        out += "# For local: set CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_" + db.Binding + " in .env\n";
        out += "# For remote: run 'wrangler hyperdrive create <name> --connection-string=...' and add id here\n\n";
    }
    for (const TomlEntries& h : cfg.HyperdriveBindings) {
        out += "[[hyperdrive]]\n";
        appendLines(out, h);
        out += "\n";
    }
    for (const TomlEntries& s : serviceBindings(cfg, w, "")) {
        out += "[[services]]\n";
        appendLines(out, s);
        out += "\n";
    }
    if (!cfg.Vars.empty()) {
        out += "[vars]\n";
        appendLines(out, toEntries(cfg.Vars));
        out += "\n";
    }

    out += kDeployComment;
    for (const project::Environment& env : cfg.Environments) appendEnvironment(out, cfg, w, env);
    return out;
}

// The service's bundle with the same Node options as the main worker's.
std::vector<std::string> serviceArgs(const project::OakhollowConfig& cfg, const project::Service& svc) {
    std::vector<std::string> args = serviceBundleArgs(svc);
    project::OakhollowConfig sameOptions;
    sameOptions.Main = svc.Main;
    sameOptions.CompatibilityFlags = cfg.CompatibilityFlags;
    const std::vector<std::string> mainArgs = mainBundleArgs(sameOptions);
    const std::vector<std::string> plain = mainBundleArgs(project::OakhollowConfig{});
    if (mainArgs.size() > plain.size()) args.insert(args.end(), mainArgs.begin() + plain.size(), mainArgs.end());
    return args;
}

}  // namespace

std::string renderWranglerToml(const project::OakhollowConfig& cfg) {
    Worker w;
    w.Name = cfg.Name;
    w.Main = cfg.Build.empty() ? "dist/worker.js" : cfg.Main;
    w.Entry = mainEntry(cfg);
    w.BundleArgs = mainBundleArgs(cfg);
    return render(cfg, w);
}

std::string renderWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc) {
    Worker w;
    w.Name = cfg.Name + "-" + svc.Name;
    w.ServiceName = svc.Name;
    w.Main = "../dist/" + svc.Name + ".js";
    w.Prefix = "../";
    w.Entry = svc.Main;
    w.BundleArgs = serviceArgs(cfg, svc);
    return render(cfg, w);
}

util::Result<void> writeGeneratedConfig(const std::string& path, const std::string& text) {
    // A link that leads out of the project is not read: the new file
    // replaces the link itself (writeGeneratedFile).
    util::Result<std::string> current = util::fail("absent");
    if (util::pathExists(path)) current = util::readFile(path);
    if (current) {
        if (*current == text) return util::ok();
        if (!util::startsWith(*current, kGeneratedMarker)) {
            std::string aside = path + ".orig";
            for (int n = 1; util::pathExists(aside); ++n) aside = path + ".orig." + std::to_string(n);
            if (std::rename(path.c_str(), aside.c_str()) != 0) {
                return util::fail(util::osError("rename", path, errno));
            }
            util::warn(util::baseName(path) + " was not generated by oakhollow: kept it as " + util::baseName(aside) +
                       " and wrote a new one from oakhollow.toml");
        }
    }
    return util::writeGeneratedFile(path, text, 0644);
}

util::Result<void> GenerateWranglerToml(const project::OakhollowConfig& cfg, const std::string& outputPath) {
    // wrangler's build command bundles the routing entry when there is one.
    if (auto router = writeRouterEntry(cfg); !router) return router;
    auto written = writeGeneratedConfig(outputPath, renderWranglerToml(cfg));
    if (!written) return util::wrapErr("failed to write wrangler.toml", written.error());
    return util::ok();
}

util::Result<void> GenerateWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc,
                                                  const std::string& outputPath) {
    auto written = writeGeneratedConfig(outputPath, renderWranglerTomlForService(cfg, svc));
    if (!written) return util::wrapErr("failed to write " + outputPath, written.error());
    return util::ok();
}

}  // namespace wrangler
