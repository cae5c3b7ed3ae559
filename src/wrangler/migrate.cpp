#include "wrangler/migrate.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <sstream>

#include <toml++/toml.h>

#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace wrangler {

namespace {

const char* typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: break;
    }
    return "nothing";
}

util::Error typeError(const toml::node& node, const std::string& key, const char* wanted) {
    return util::Error(util::format(
        "toml: line %u (last key %s): incompatible types: TOML value has type %s; "
        "destination has type %s",
        static_cast<unsigned>(node.source().begin.line), util::quote(key).c_str(), typeName(node), wanted));
}

util::Result<std::string> text(const toml::node& node, const std::string& key) {
    if (const auto* s = node.as_string()) return s->get();
    return util::fail(typeError(node, key, "string"));
}

// Reads the string members of one table of an array of tables into fields.
util::Result<void> readTable(const toml::node& node, const std::string& key,
                             const std::vector<std::pair<const char*, std::string*>>& fields) {
    const auto* table = node.as_table();
    if (!table) return util::fail(typeError(node, key, "table"));
    for (const auto& [name, target] : fields) {
        const toml::node* value = table->get(name);
        if (!value) continue;
        auto s = text(*value, key + "." + name);
        if (!s) return util::fail(s.error());
        *target = *s;
    }
    return util::ok();
}

const toml::array* arrayOf(const toml::node& node, const std::string& key, util::Error& error) {
    const auto* array = node.as_array();
    if (!array) error = typeError(node, key, "array");
    return array;
}

}  // namespace

util::Result<WranglerConfig> decodeWranglerToml(const std::string& input) {
    toml::table doc;
    try {
        doc = toml::parse(input);
    } catch (const toml::parse_error& e) {
        return util::fail(util::format("toml: line %u: %s", static_cast<unsigned>(e.source().begin.line),
                                       std::string(e.description()).c_str()));
    }

    WranglerConfig cfg;
    for (const auto& [key, target] : std::vector<std::pair<const char*, std::string*>>{
             {"name", &cfg.Name}, {"main", &cfg.Main}, {"compatibility_date", &cfg.CompatibilityDate}}) {
        if (const toml::node* value = doc.get(key)) {
            auto s = text(*value, key);
            if (!s) return util::fail(s.error());
            *target = *s;
        }
    }

    util::Error error;
    if (const toml::node* flags = doc.get("compatibility_flags")) {
        const auto* array = arrayOf(*flags, "compatibility_flags", error);
        if (!array) return util::fail(error);
        for (const toml::node& item : *array) {
            auto s = text(item, "compatibility_flags");
            if (!s) return util::fail(s.error());
            cfg.CompatibilityFlags.push_back(*s);
        }
    }
    if (const toml::node* d1 = doc.get("d1_databases")) {
        const auto* array = arrayOf(*d1, "d1_databases", error);
        if (!array) return util::fail(error);
        for (const toml::node& item : *array) {
            WranglerD1 db;
            auto read = readTable(
                item, "d1_databases",
                {{"binding", &db.Binding}, {"database_name", &db.DatabaseName}, {"database_id", &db.DatabaseID}});
            if (!read) return util::fail(read.error());
            cfg.D1Databases.push_back(std::move(db));
        }
    }
    if (const toml::node* kv = doc.get("kv_namespaces")) {
        const auto* array = arrayOf(*kv, "kv_namespaces", error);
        if (!array) return util::fail(error);
        for (const toml::node& item : *array) {
            WranglerKV ns;
            auto read = readTable(item, "kv_namespaces", {{"binding", &ns.Binding}, {"id", &ns.ID}});
            if (!read) return util::fail(read.error());
            cfg.KVNamespaces.push_back(std::move(ns));
        }
    }
    if (const toml::node* vars = doc.get("vars")) {
        const auto* table = vars->as_table();
        if (!table) return util::fail(typeError(*vars, "vars", "map"));
        for (const auto& [name, value] : *table) {
            const std::string key(name.str());
            auto s = text(value, "vars." + key);
            if (!s) return util::fail(s.error());
            cfg.Vars[key] = *s;
        }
    }
    return cfg;
}

util::Result<WranglerConfig> DetectWranglerToml(const std::string& dir) {
    const std::string path = dir + "/wrangler.toml";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return util::fail("no wrangler.toml found in " + dir);
    auto content = util::readFile(path);
    if (!content) return util::wrapErr("failed to read wrangler.toml", content.error());
    auto cfg = decodeWranglerToml(*content);
    if (!cfg) return util::wrapErr("failed to parse wrangler.toml", cfg.error());
    return cfg;
}

project::OakhollowConfig ConvertWranglerToOakhollow(const WranglerConfig& wrangler) {
    project::OakhollowConfig cfg;
    cfg.Name = wrangler.Name;
    cfg.Main = wrangler.Main;
    cfg.CompatibilityDate = wrangler.CompatibilityDate.empty() ? "2024-01-01" : wrangler.CompatibilityDate;
    // The build always bundles src/index.ts, whatever main says.
    cfg.BuildCommand = "npx esbuild src/index.ts --bundle --outfile=dist/worker.js";
    cfg.DevCommand = "npx wrangler dev";
    cfg.DeployCommand = "npx wrangler deploy";
    for (const WranglerD1& db : wrangler.D1Databases) {
        project::D1Database d1;
        d1.Binding = db.Binding;
        d1.DatabaseName = db.DatabaseName;
        d1.DatabaseID = db.DatabaseID;
        cfg.D1Databases.push_back(std::move(d1));
    }
    for (const WranglerKV& ns : wrangler.KVNamespaces) {
        project::KVNamespace kv;
        kv.Binding = ns.Binding;
        kv.ID = ns.ID;
        cfg.KVNamespaces.push_back(std::move(kv));
    }
    return cfg;
}

std::string oakhollowTomlText(const project::OakhollowConfig& cfg) {
    auto q = [](const std::string& s) { return util::quote(s); };
    std::string out = "# Auto-generated by Oakhollow Migration Tool\n";
    out += "name = " + q(cfg.Name) + "\n";
    out += "main = " + q(cfg.Main) + "\n";
    out += "compatibility_date = " + q(cfg.CompatibilityDate) + "\n\n";
    out += "[commands]\n";
    out += "build = " + q(cfg.BuildCommand) + "\n";
    out += "dev = " + q(cfg.DevCommand) + "\n";
    out += "deploy = " + q(cfg.DeployCommand) + "\n\n";
    for (const project::D1Database& db : cfg.D1Databases) {
        out += "[[d1_databases]]\n";
        out += "binding = " + q(db.Binding) + "\n";
        out += "database_name = " + q(db.DatabaseName) + "\n";
        out += "database_id = " + q(db.DatabaseID) + "\n\n";
    }
    if (!cfg.KVNamespaces.empty()) {
        out += "# KV Namespaces (from wrangler.toml)\n";
        for (const project::KVNamespace& kv : cfg.KVNamespaces) {
            out += "[[kv_namespaces]]\n";
            out += "binding = " + q(kv.Binding) + "\n";
            out += "id = " + q(kv.ID) + "\n\n";
        }
    }
    return out;
}

util::Result<void> GenerateOakhollowToml(const project::OakhollowConfig& cfg, const std::string& path) {
    return util::writeFileAtomic(path, oakhollowTomlText(cfg), 0644);
}

}  // namespace wrangler
