#include "wrangler/wrangler_toml.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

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
constexpr const char* kDeployComment = "# Deploy: oakhollow deploy [--env <environment>]\n";

// What differs between the workers of one project.
struct Worker {
    std::string Name;         // deployed name at the top level
    std::string ServiceName;  // empty for the main worker
    std::string Main;         // the file wrangler loads
    std::string Prefix;       // from the generated file to the project root
    std::string Entry;        // the worker's own source entry
    std::vector<std::string> BundleArgs;
    const project::Service* Service = nullptr;  // null for the main worker
};

using project::TomlEntry;

void appendLines(std::string& out, const TomlEntries& entries) {
    for (const auto& e : entries) out += e.Key + " = " + e.Value + "\n";
}

// wrangler refuses a hyperdrive binding without an id, so each gets a
// placeholder; for local runs the real connection string reaches wrangler
// through CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_<binding>, never
// this file.
TomlEntries hyperdriveEntries(const project::PostgresDatabase& db) {
    return {{"binding", tomlQuote(db.Binding), {}, {}}, {"id", tomlQuote("local-" + db.Binding), {}, {}}};
}

TomlEntry tablesEntry(const std::string& key, std::vector<TomlEntries> tables) {
    TomlEntry e{key, inlineArray(tables), std::move(tables), {}};
    return e;
}

TomlEntry membersEntry(const std::string& key, TomlEntries members) {
    TomlEntry e{key, inlineTable(members), {}, std::move(members)};
    return e;
}

const TomlEntry* find(const TomlEntries& entries, const std::string& key) {
    for (const TomlEntry& e : entries) {
        if (e.Key == key) return &e;
    }
    return nullptr;
}

// The value of an entry's "binding" key, or empty.
std::string bindingOf(const TomlEntries& table) {
    const TomlEntry* b = find(table, "binding");
    return b ? b->Value : "";
}

// own laid over base: an array of binding tables keeps base's entries whose
// binding own does not name, then own's; a table is merged key by key;
// anything else is replaced.
TomlEntry merged(const TomlEntry& base, const TomlEntry& own) {
    if (!base.Tables.empty() && !own.Tables.empty()) {
        std::vector<TomlEntries> tables;
        for (const TomlEntries& t : base.Tables) {
            const std::string binding = bindingOf(t);
            const bool replaced =
                !binding.empty() && std::any_of(own.Tables.begin(), own.Tables.end(),
                                                [&](const auto& o) { return bindingOf(o) == binding; });
            if (!replaced) tables.push_back(t);
        }
        tables.insert(tables.end(), own.Tables.begin(), own.Tables.end());
        return tablesEntry(base.Key, std::move(tables));
    }
    if (!base.Members.empty() && !own.Members.empty()) {
        TomlEntries members = base.Members;
        for (const TomlEntry& m : own.Members) {
            auto it = std::find_if(members.begin(), members.end(), [&](const TomlEntry& x) { return x.Key == m.Key; });
            if (it == members.end()) {
                members.push_back(m);
            } else {
                *it = merged(*it, m);
            }
        }
        return membersEntry(base.Key, std::move(members));
    }
    return own;
}

void layOver(TomlEntries& base, const TomlEntries& own) {
    for (const TomlEntry& o : own) {
        auto it = std::find_if(base.begin(), base.end(), [&](const TomlEntry& x) { return x.Key == o.Key; });
        if (it == base.end()) {
            base.push_back(o);
        } else {
            *it = merged(*it, o);
        }
    }
}

// A relative path of a value written for a file below the project root.
std::string rebased(const std::string& value, const std::string& prefix) {
    if (prefix.empty() || value.size() < 2 || value[0] != '"' || value[1] == '/') return value;
    return "\"" + prefix + value.substr(1);
}

// The keys of a worker's own entries that hold paths relative to the
// project root, rebased for a file that lives under prefix.
TomlEntry withPaths(TomlEntry e, const std::string& prefix) {
    if (prefix.empty()) return e;
    if (e.Key == "tsconfig" || e.Key == "base_dir") e.Value = rebased(e.Value, prefix);
    if (e.Key == "assets") {
        for (TomlEntry& m : e.Members) {
            if (m.Key == "directory") m.Value = rebased(m.Value, prefix);
        }
        if (!e.Members.empty()) e = membersEntry(e.Key, e.Members);
    }
    if (e.Key == "d1_databases") {
        for (TomlEntries& t : e.Tables) {
            for (TomlEntry& m : t) {
                if (m.Key == "migrations_dir") m.Value = rebased(m.Value, prefix);
            }
        }
        if (!e.Tables.empty()) e = tablesEntry(e.Key, e.Tables);
    }
    return e;
}

std::vector<TomlEntries> d1Tables(const std::vector<project::D1Database>& dbs, const std::string& prefix) {
    std::vector<TomlEntries> out;
    for (const project::D1Database& db : dbs) {
        TomlEntries t = toEntries(db);
        if (db.MigrationsDir.empty() && !prefix.empty()) {
            // wrangler looks for "migrations" beside its configuration file.
            t.push_back({"migrations_dir", tomlQuote(prefix + "migrations"), {}, {}});
        }
        out.push_back(std::move(t));
    }
    return out;
}

TomlEntry varsEntry(const std::vector<project::Var>& vars) {
    return membersEntry("vars", toEntries(vars));
}

// The shared part of a `queues` entry (its producers); empty when none.
TomlEntries sharedQueues(const TomlEntry& queues) {
    TomlEntries out;
    for (const TomlEntry& m : queues.Members) {
        if (m.Key == "producers") out.push_back(m);
    }
    return out;
}

// The part of a declared entry that worker w takes: all of it for the main
// worker, only what every worker shares for a service.
std::optional<TomlEntry> takenBy(const Worker& w, const TomlEntry& e) {
    if (w.ServiceName.empty()) return e;
    if (e.Key == "queues") {
        TomlEntries producers = sharedQueues(e);
        if (producers.empty()) return std::nullopt;
        return membersEntry("queues", std::move(producers));
    }
    if (project::isSharedKey(e.Key)) return e;
    return std::nullopt;
}

// Service bindings of one worker: every other worker of the project, then
// the project's own wrangler-form bindings. envSuffix names the deployed
// workers of an environment ("-staging").
std::vector<TomlEntries> serviceBindings(const project::OakhollowConfig& cfg, const Worker& w,
                                         const std::string& envSuffix) {
    std::vector<TomlEntries> out;
    // A binding the project declares itself under the same name wins.
    auto declared = [&](const std::string& binding) {
        const std::string quoted = tomlQuote(binding);
        const bool shared = std::any_of(cfg.ServiceBindings.begin(), cfg.ServiceBindings.end(),
                                        [&](const TomlEntries& t) { return bindingOf(t) == quoted; });
        const TomlEntry* own = w.Service ? find(w.Service->Own, "services") : nullptr;
        return shared || (own && std::any_of(own->Tables.begin(), own->Tables.end(),
                                             [&](const TomlEntries& t) { return bindingOf(t) == quoted; }));
    };
    for (const project::Service& svc : cfg.Services) {
        if (svc.Name == w.ServiceName || declared(project::serviceBindingName(svc.Name))) continue;
        out.push_back({{"binding", tomlQuote(project::serviceBindingName(svc.Name)), {}, {}},
                       {"service", tomlQuote(project::serviceWorkerName(cfg, svc) + envSuffix), {}, {}}});
    }
    out.insert(out.end(), cfg.ServiceBindings.begin(), cfg.ServiceBindings.end());
    return out;
}

// Every key of worker w's file below its name, main and compatibility
// settings, in order: the project's shared bindings, then what is the
// worker's own (the main worker's other top-level keys, or the service's
// own entry), laid over them.
TomlEntries workerEntries(const project::OakhollowConfig& cfg, const Worker& w, const std::string& envSuffix) {
    TomlEntries out;
    if (!cfg.D1Databases.empty()) out.push_back(tablesEntry("d1_databases", d1Tables(cfg.D1Databases, w.Prefix)));
    if (!cfg.KVNamespaces.empty()) {
        std::vector<TomlEntries> kv;
        for (const auto& ns : cfg.KVNamespaces) kv.push_back(toEntries(ns));
        out.push_back(tablesEntry("kv_namespaces", std::move(kv)));
    }
    TomlEntries queues;
    if (!cfg.Queues.empty()) {
        std::vector<TomlEntries> producers;
        for (const project::Queue& q : cfg.Queues) producers.push_back(toEntries(q));
        queues.push_back(tablesEntry("producers", std::move(producers)));
    }
    if (w.ServiceName.empty()) queues.insert(queues.end(), cfg.QueuesExtra.begin(), cfg.QueuesExtra.end());
    if (!queues.empty()) out.push_back(membersEntry("queues", std::move(queues)));
    std::vector<TomlEntries> hyperdrive;
    for (const auto& db : cfg.PostgresDatabases) hyperdrive.push_back(hyperdriveEntries(db));
    hyperdrive.insert(hyperdrive.end(), cfg.HyperdriveBindings.begin(), cfg.HyperdriveBindings.end());
    if (!hyperdrive.empty()) out.push_back(tablesEntry("hyperdrive", std::move(hyperdrive)));
    if (auto services = serviceBindings(cfg, w, envSuffix); !services.empty()) {
        out.push_back(tablesEntry("services", std::move(services)));
    }
    if (!cfg.Vars.empty()) out.push_back(varsEntry(cfg.Vars));
    for (const TomlEntry& e : cfg.Extra) {
        if (auto taken = takenBy(w, e)) layOver(out, {withPaths(*taken, w.Prefix)});
    }
    if (w.Service) {
        for (const TomlEntry& e : w.Service->Own) {
            if (e.Key == "compatibility_date" || e.Key == "compatibility_flags") continue;  // written first
            layOver(out, {withPaths(e, w.Prefix)});
        }
    }
    return out;
}

// A service's own compatibility setting, or empty when it takes the
// project's.
const TomlEntry* ownSetting(const Worker& w, const char* key) {
    return w.Service ? find(w.Service->Own, key) : nullptr;
}

bool isNonInherited(const std::string& key) {
    const auto& keys = project::wrangler_keys::kNonInheritedKeys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool scalar(const TomlEntry& e) {
    return e.Tables.empty() && e.Members.empty();
}

// Writes entries under the table path prefix ("" for the top level, or
// "env.staging"): plain keys first (TOML puts them before any header), then
// tables as [prefix.key] and arrays of tables as [[prefix.key]] blocks.
void appendEntries(std::string& out, const std::string& prefix, const TomlEntries& entries) {
    const std::string dot = prefix.empty() ? "" : prefix + ".";
    for (const TomlEntry& e : entries) {
        if (scalar(e)) out += e.Key + " = " + e.Value + "\n";
    }
    for (const TomlEntry& e : entries) {
        if (scalar(e)) continue;
        for (const TomlEntries& t : e.Tables) {
            out += "\n[[" + dot + e.Key + "]]\n";
            appendLines(out, t);
        }
        const bool plain =
            std::any_of(e.Members.begin(), e.Members.end(), [](const TomlEntry& m) { return m.Tables.empty(); });
        if (plain) out += "\n[" + dot + e.Key + "]\n";
        for (const TomlEntry& m : e.Members) {
            if (m.Tables.empty()) out += m.Key + " = " + m.Value + "\n";
        }
        for (const TomlEntry& m : e.Members) {
            for (const TomlEntries& t : m.Tables) {
                out += "\n[[" + dot + e.Key + "." + m.Key + "]]\n";
                appendLines(out, t);
            }
        }
    }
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

// What environment env holds in worker w's file. wrangler does not inherit
// some keys into an environment: for each of those the worker has at the
// top level, the environment's own value stands when it declares one, else
// the top level's is repeated, unless the environment omits the key (then
// only a service's own entries stay).
void appendEnvironment(std::string& out, const project::OakhollowConfig& cfg, const Worker& w,
                       const project::Environment& env) {
    const std::string prefix = "env." + tomlKey(env.Name);
    out += "\n[" + prefix + "]\n";
    if (w.ServiceName.empty() && !env.WorkerName.empty()) out += "name = " + tomlQuote(env.WorkerName) + "\n";

    TomlEntries declared;
    if (const auto* own = project::ownD1(env)) {
        declared.push_back(tablesEntry("d1_databases", d1Tables(*own, w.Prefix)));
    }
    if (env.DeclaresVars) declared.push_back(varsEntry(env.Vars));
    for (const TomlEntry& e : env.Extra) {
        if (auto taken = takenBy(w, e)) declared.push_back(withPaths(*taken, w.Prefix));
    }
    if (w.Service) {
        // A service's own bindings stand beside what the environment declares.
        for (TomlEntry& d : declared) {
            if (const TomlEntry* o = find(w.Service->Own, d.Key); o && isNonInherited(d.Key)) {
                d = merged(d, withPaths(*o, w.Prefix));
            }
        }
    }
    for (const TomlEntry& top : workerEntries(cfg, w, "-" + env.Name)) {
        if (!isNonInherited(top.Key) || find(declared, top.Key)) continue;
        const bool omitted = std::find(env.Omit.begin(), env.Omit.end(), top.Key) != env.Omit.end();
        if (!omitted) {
            declared.push_back(top);
        } else if (w.Service) {
            if (const TomlEntry* o = find(w.Service->Own, top.Key)) declared.push_back(withPaths(*o, w.Prefix));
        }
    }
    appendEntries(out, prefix, declared);
}

std::string render(const project::OakhollowConfig& cfg, const Worker& w) {
    std::string out = std::string(kGeneratedMarker) + "\n";
    if (!cfg.Name.empty()) out += "name = " + tomlQuote(w.Name) + "\n";
    out += "main = " + tomlQuote(w.Main) + "\n";
    if (const TomlEntry* date = ownSetting(w, "compatibility_date")) {
        out += "compatibility_date = " + date->Value + "\n";
    } else if (!cfg.CompatibilityDate.empty()) {
        out += "compatibility_date = " + tomlQuote(cfg.CompatibilityDate) + "\n";
    }
    if (const TomlEntry* flags = ownSetting(w, "compatibility_flags")) {
        out += "compatibility_flags = " + flags->Value + "\n";
    } else if (!cfg.CompatibilityFlags.empty()) {
        std::vector<std::string> quoted;
        quoted.reserve(cfg.CompatibilityFlags.size());
        for (const std::string& flag : cfg.CompatibilityFlags) quoted.push_back(tomlQuote(flag));
        out += "compatibility_flags = [" + util::join(quoted, ", ") + "]\n";
    }
    TomlEntries entries = workerEntries(cfg, w, "");
    for (const TomlEntry& e : entries) {
        if (scalar(e)) out += e.Key + " = " + e.Value + "\n";
    }
    out += "\n";
    out += kSharedAliasComment;
    out += "[build]\n";
    if (!cfg.Build.empty() && w.ServiceName.empty()) {
        // The project's own build step stands instead of the bundler.
        appendLines(out, cfg.Build);
    } else {
        out += "command = " + tomlQuote(bundleCommandLine(w.BundleArgs)) + "\n";
        std::vector<std::string> dirs;
        for (const std::string& dir : watchDirs(w, w.Entry)) {
            dirs.push_back(tomlQuote(dir));
        }
        if (!dirs.empty()) out += "watch_dir = [" + util::join(dirs, ", ") + "]\n";
    }
    for (const project::PostgresDatabase& db : cfg.PostgresDatabases) {
        out += "# Hyperdrive " + db.Binding +
               ": locally its connection string reaches wrangler through "
               "CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_" +
               db.Binding +
               "; for deploys, create it with "
               "'wrangler hyperdrive create' and put its id in oakhollow.toml\n";
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(), scalar), entries.end());
    appendEntries(out, "", entries);
    out += "\n";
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
    w.Name = project::serviceWorkerName(cfg, svc);
    w.ServiceName = svc.Name;
    w.Main = "../dist/" + svc.Name + ".js";
    w.Prefix = "../";
    w.Service = &svc;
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
    // Without a name the file names no worker (wrangler then refuses to
    // deploy the top level, as it would the original); services need it for
    // their own names.
    if (!cfg.Services.empty()) {
        if (auto named = project::requireName(cfg); !named) return named;
    }
    // wrangler's build command bundles the routing entry when there is one.
    if (auto router = writeRouterEntry(cfg); !router) return router;
    auto written = writeGeneratedConfig(outputPath, renderWranglerToml(cfg));
    if (!written) return util::wrapErr("failed to write wrangler.toml", written.error());
    return util::ok();
}

util::Result<void> GenerateWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc,
                                                  const std::string& outputPath) {
    if (auto named = project::requireName(cfg); !named) return named;
    auto written = writeGeneratedConfig(outputPath, renderWranglerTomlForService(cfg, svc));
    if (!written) return util::wrapErr("failed to write " + outputPath, written.error());
    return util::ok();
}

}  // namespace wrangler
