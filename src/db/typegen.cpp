#include "db/typegen.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "util/strings.hpp"

namespace db {
namespace {

using nlohmann::json;

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isIdentifierChar(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters of the common scripts, all of which TypeScript accepts anywhere in
// an identifier. Other non-ASCII characters (emoji, punctuation, marks) are
// replaced, so a name never depends on tables of Unicode properties.
bool isIdentifierLetter(char32_t cp) {
    static const std::pair<char32_t, char32_t> ranges[] = {
        {0xAA, 0xAA},     {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x2C1},
        {0x386, 0x386},   {0x388, 0x38A},   {0x38C, 0x38C},   {0x38E, 0x3A1}, {0x3A3, 0x3F5}, {0x3F7, 0x481},
        {0x48A, 0x52F},   {0x531, 0x556},   {0x561, 0x587},   {0x5D0, 0x5EA}, {0x620, 0x64A}, {0x3041, 0x3096},
        {0x30A1, 0x30FA}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
    };
    for (const auto& [lo, hi] : ranges) {
        if (cp >= lo && cp <= hi) return true;
    }
    return false;
}

// A valid TypeScript identifier made from name: characters that cannot stand
// in one become "_", and a leading digit gets a "_" before it. Names that are
// identifiers already stay as they are.
std::string identifier(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += isIdentifierChar(name[i]) ? name[i] : '_';
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = util::decodeUtf8(name, i, cp);
        if (len == 0) {
            out += '_';
            ++i;
            continue;
        }
        if (isIdentifierLetter(cp)) {
            out.append(name, i, len);
        } else {
            out += '_';
        }
        i += len;
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "_");
    return out;
}

// A TypeScript string literal (JSON's escapes are TypeScript's).
std::string stringLiteral(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string propertyName(const std::string& name) {
    return isTypeScriptIdentifier(name) ? name : stringLiteral(name);
}

std::string tableKey(const TableSchema& table) {
    std::string name = table.Schema.empty() ? table.Name : table.Schema + "." + table.Name;
    if (table.SourceBinding.empty()) return name;
    return table.SourceBinding + "." + name;
}

std::string collectionInterfaceName(const std::string& slug) {
    return identifier(toPascalCase(slug) + "Item");
}

// The type name a project worker's bindings get.
std::string workerEnvName(const std::string& service) {
    return identifier(toPascalCase(service) + "Env");
}

// Names the file defines or uses besides the tables' own: a table interface
// by one of these names would clash with, or hide, the type of that name.
const std::vector<std::string>& builtinNames() {
    static const std::vector<std::string> names = {
        "ProjectSchema", "CustomApiSchema", "Env",     "JsonValue", "Date",    "Uint8Array", "Record",
        "Omit",          "Array",           "Promise", "Fetcher",   "Queue",   "Hyperdrive", "D1Database",
        "KVNamespace",   "Object",          "String",  "Number",    "Boolean", "Buffer",     "Function",
    };
    return names;
}

bool lessTable(const TableSchema& a, const TableSchema& b) {
    if (a.SourceBinding != b.SourceBinding) return a.SourceBinding < b.SourceBinding;
    if (a.Schema != b.Schema) return a.Schema < b.Schema;
    return a.Name < b.Name;
}

std::string columnType(const ColumnSchema& col) {
    return col.IsNullable ? col.Type + " | null" : col.Type;
}

// A [vars] value as the TypeScript literal type wrangler gives it: the
// value's JSON text.
json tomlToJson(const toml::node& node) {
    if (auto s = node.as_string()) return s->get();
    if (auto i = node.as_integer()) return i->get();
    if (auto f = node.as_floating_point()) return f->get();
    if (auto b = node.as_boolean()) return b->get();
    if (auto a = node.as_array()) {
        json out = json::array();
        for (const auto& item : *a) out.push_back(tomlToJson(item));
        return out;
    }
    if (auto t = node.as_table()) {
        json out = json::object();
        for (const auto& [key, value] : *t) out[std::string(key.str())] = tomlToJson(value);
        return out;
    }
    std::ostringstream text;  // dates and times: their TOML text
    node.visit([&](const auto& v) { text << v; });
    return text.str();
}

std::string varType(const project::Var& var) {
    try {
        toml::table doc = toml::parse("v = " + var.Value);
        if (const toml::node* value = doc.get("v")) {
            return tomlToJson(*value).dump(-1, ' ', false, json::error_handler_t::replace);
        }
    } catch (const toml::parse_error&) {
    }
    switch (var.Type) {
        case project::Var::Kind::Number: return "number";
        case project::Var::Kind::Boolean: return "boolean";
        case project::Var::Kind::Json: return "unknown";
        case project::Var::Kind::String: break;
    }
    return "string";
}

struct EnvMember {
    std::string name;
    std::string type;
    bool optional = false;
};

// The D1 bindings of each environment: its own when it declares any, else
// the top-level ones. A binding missing from one of them is optional.
std::vector<EnvMember> d1Members(const project::OakhollowConfig& config) {
    std::vector<std::vector<std::string>> sets;
    std::vector<std::string> order;
    auto names = [](const std::vector<project::D1Database>& dbs) {
        std::vector<std::string> out;
        out.reserve(dbs.size());
        for (const auto& db : dbs) out.push_back(db.Binding);
        return out;
    };
    sets.push_back(names(config.D1Databases));
    for (const auto& [env, dbs] : config.EnvOverrides) {
        if (!dbs.empty()) sets.push_back(names(dbs));
    }
    for (const auto& set : sets) {
        for (const auto& name : set) {
            if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
        }
    }
    std::vector<EnvMember> members;
    for (const auto& name : order) {
        bool everywhere = std::all_of(sets.begin(), sets.end(), [&](const std::vector<std::string>& set) {
            return std::find(set.begin(), set.end(), name) != set.end();
        });
        members.push_back({name, "D1Database", !everywhere});
    }
    return members;
}

std::vector<EnvMember> envMembers(const project::OakhollowConfig& config) {
    std::vector<EnvMember> members;
    for (const auto& kv : config.KVNamespaces) members.push_back({kv.Binding, "KVNamespace"});
    auto d1 = d1Members(config);
    members.insert(members.end(), d1.begin(), d1.end());
    for (const auto& pg : config.PostgresDatabases) members.push_back({pg.Binding, "Hyperdrive"});
    for (const auto& q : config.Queues) members.push_back({q.Binding, "Queue"});
    for (const auto& var : config.Vars) members.push_back({var.Name, varType(var)});
    for (const auto& svc : config.Services) {
        std::string deployed = config.Name + "-" + svc.Name;
        // The comment names the worker; it must not be able to end early.
        for (std::size_t at = deployed.find("*/"); at != std::string::npos; at = deployed.find("*/", at)) {
            deployed.replace(at, 2, "* /");
        }
        members.push_back({project::serviceBindingName(svc.Name), "Fetcher /* " + deployed + " */"});
    }
    // A name declared twice is one binding (the last declaration wins in
    // wrangler); keep its first position.
    std::vector<EnvMember> unique;
    for (const auto& m : members) {
        auto it = std::find_if(unique.begin(), unique.end(), [&](const EnvMember& u) { return u.name == m.name; });
        if (it == unique.end()) {
            unique.push_back(m);
        } else {
            it->type = m.type;
        }
    }
    return unique;
}

}  // namespace

std::string toPascalCase(const std::string& s) {
    std::string out;
    bool wordStart = true;
    for (char c : s) {
        if (c == '_' || c == '-') {
            wordStart = true;
            continue;
        }
        out += wordStart ? asciiUpper(c) : asciiLower(c);
        wordStart = false;
    }
    return out;
}

bool isTypeScriptIdentifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), isIdentifierChar);
}

std::vector<std::string> tableInterfaceNames(const std::vector<TableSchema>& tables,
                                             const std::vector<std::string>& reserved) {
    std::vector<std::string> candidates;
    std::map<std::string, int> uses;
    for (const auto& t : tables) {
        candidates.push_back(identifier(toPascalCase(t.SourceBinding) + toPascalCase(t.Schema) + toPascalCase(t.Name)));
        ++uses[candidates.back()];
    }
    std::set<std::string> taken(reserved.begin(), reserved.end());
    std::vector<std::string> names(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (uses[candidates[i]] == 1 && !taken.count(candidates[i])) names[i] = candidates[i];
    }
    for (const auto& n : names) {
        if (!n.empty()) taken.insert(n);
    }
    // The others in a fixed order, so that the same tables always get the
    // same names whatever order the database listed them in.
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (names[i].empty()) rest.push_back(i);
    }
    std::sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) { return lessTable(tables[a], tables[b]); });
    for (std::size_t i : rest) {
        const TableSchema& t = tables[i];
        std::string spelled = toPascalCase(t.SourceBinding) + "_";
        if (!t.Schema.empty()) spelled += t.Schema + "_";
        spelled = identifier(spelled + t.Name);
        std::string name = spelled;
        for (int n = 2; taken.count(name); ++n) name = spelled + "_" + std::to_string(n);
        taken.insert(name);
        names[i] = name;
    }
    return names;
}

std::string GenerateEnvTypes(const project::OakhollowConfig& config) {
    std::string out = "export interface Env {\n";
    for (const auto& m : envMembers(config)) {
        out += "  " + propertyName(m.name) + (m.optional ? "?" : "") + ": " + m.type + ";\n";
    }
    out += "}\n";
    for (const auto& svc : config.Services) {
        out += "\nexport type " + workerEnvName(svc.Name) + " = Omit<Env, " +
               stringLiteral(project::serviceBindingName(svc.Name)) + ">;\n";
    }
    return out;
}

std::string GenerateTypeScript(const std::vector<TableSchema>& tables, const platform::ProjectMetadata* metadata,
                               const project::OakhollowConfig* config) {
    std::vector<TableSchema> sorted = tables;
    std::stable_sort(sorted.begin(), sorted.end(), lessTable);

    std::vector<std::string> reserved = builtinNames();
    if (metadata) {
        for (const auto& c : metadata->Collections) reserved.push_back(collectionInterfaceName(c.Slug));
    }
    if (config) {
        for (const auto& svc : config->Services) reserved.push_back(workerEnvName(svc.Name));
    }
    std::vector<std::string> names = tableInterfaceNames(sorted, reserved);
    std::set<std::string> taken(reserved.begin(), reserved.end());
    taken.insert(names.begin(), names.end());

    std::string out = "// Generated by Oakhollow CLI. Do not edit manually.\n\n";
    bool usesJson = std::any_of(sorted.begin(), sorted.end(), [](const TableSchema& t) {
        return std::any_of(t.Columns.begin(), t.Columns.end(),
                           [](const ColumnSchema& c) { return util::contains(c.Type, "JsonValue"); });
    });
    if (usesJson) {
        out +=
            "export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue "
            "};\n\n";
    }
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const TableSchema& table = sorted[i];
        out += "export interface " + names[i] + " {\n";
        for (const auto& col : table.Columns) out += "  " + propertyName(col.Name) + ": " + columnType(col) + ";\n";
        out += "}\n\n";
        if (table.Kind != RelationKind::Table) continue;
        // What an insert may give: everything but what the database computes,
        // and only what has no default and may not be NULL is required.
        std::string insertName = names[i] + "Insert";
        for (int n = 2; taken.count(insertName); ++n) insertName = names[i] + "Insert_" + std::to_string(n);
        taken.insert(insertName);
        out += "export interface " + insertName + " {\n";
        for (const auto& col : table.Columns) {
            if (col.IsGenerated) continue;
            bool optional = col.IsNullable || col.HasDefault;
            out += "  " + propertyName(col.Name) + (optional ? "?" : "") + ": " + columnType(col) + ";\n";
        }
        out += "}\n\n";
    }

    bool hasHooks = metadata && !metadata->Hooks.empty();
    if (metadata) {
        for (const auto& collection : metadata->Collections) {
            out += "export interface " + collectionInterfaceName(collection.Slug) + " {\n";
            out += "  id: string;\n  slug: string;\n  data: any;\n  created_at: number;\n";
            out += "}\n\n";
        }
    }
    if (hasHooks) {
        out += "export interface CustomApiSchema {\n";
        for (const auto& hook : metadata->Hooks) {
            out += "  " + stringLiteral(hook.Slug) + ": {\n    params: any;\n    response: any;\n  };\n";
        }
        out += "}\n\n";
    }

    out += "export interface ProjectSchema {\n";
    out += "  collections: {\n";
    if (metadata) {
        for (const auto& collection : metadata->Collections) {
            out += "    " + stringLiteral(collection.Slug) + ": " + collectionInterfaceName(collection.Slug) + ";\n";
        }
    }
    out += "  };\n";
    out += hasHooks ? "  customApis: CustomApiSchema;\n"
                    : "  customApis: Record<string, { params: any; response: any }>;\n";
    out += "  db: {\n";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        out += "    " + stringLiteral(tableKey(sorted[i])) + ": " + names[i] + ";\n";
    }
    out += "  };\n";
    out += "  queues: Record<string, any>;\n";
    out += "  cache: Record<string, any>;\n";
    out += "}\n";
    if (config) out += "\n" + GenerateEnvTypes(*config);
    return out;
}

}  // namespace db
