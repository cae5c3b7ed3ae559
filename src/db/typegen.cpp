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

namespace {

// A name in the usual spelling of SQL names: lower-case words of letters
// and digits joined by "_", the first starting with a letter.
bool isSnakeCase(const std::string& name) {
    if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '_' && i + 1 < name.size() && name[i + 1] != '_');
        if (!ok) return false;
    }
    return true;
}

// The exact spelling of name as identifier characters, one way back:
// letters (of the common scripts), digits and "_" stay, every other byte
// becomes "$" and its two hex digits ("-" is $2D, " " is $20, "$" is $24).
std::string spelledExactly(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (isIdentifierChar(name[i]) && name[i] != '$') {
                out += name[i];
            } else {
                out += '$';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = util::decodeUtf8(name, i, cp);
        if (len > 0 && isIdentifierLetter(cp)) {
            out.append(name, i, len);
            i += len;
            continue;
        }
        std::size_t n = len > 0 ? len : 1;
        for (std::size_t k = 0; k < n; ++k) {
            auto b = static_cast<unsigned char>(name[i + k]);
            out += '$';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        i += n;
    }
    return out;
}

// One name's part of a type name: a snake_case name its words in
// PascalCase ("order_items" OrderItems, a word starting with a digit kept
// behind "_": "sales_2024" Sales_2024); any other name "_" and its exact
// spelling ("Order-Items" _Order$2DItems, "fooBar" _fooBar).
std::string namePart(const std::string& name) {
    if (!isSnakeCase(name)) return "_" + spelledExactly(name);
    std::string out;
    for (const auto& word : util::split(name, "_")) {
        if (word[0] >= '0' && word[0] <= '9') {
            out += "_" + word;
        } else {
            out += asciiUpper(word[0]) + word.substr(1);
        }
    }
    return out;
}

}  // namespace

std::string tableInterfaceName(const TableSchema& table) {
    std::string name = toPascalCase(table.SourceBinding);
    if (!table.Schema.empty()) name += namePart(table.Schema);
    name += namePart(table.Name);
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "_");
    // The Insert and Update types are the row name followed by these words,
    // so no row name may end in them; "Row" makes the rule one way back.
    for (const char* word : {"Insert", "Update", "Row"}) {
        if (util::endsWith(name, word)) return name + "Row";
    }
    const auto& builtins = builtinNames();
    if (std::find(builtins.begin(), builtins.end(), name) != builtins.end()) return name + "Row";
    return name;
}

util::Result<void> checkTableInterfaceNames(const std::vector<TableSchema>& tables,
                                            const std::vector<std::string>& reserved) {
    std::map<std::string, std::string> owner;
    for (const auto& r : reserved) owner[r] = "";
    for (const auto& t : tables) {
        std::string name = tableInterfaceName(t);
        auto [it, inserted] = owner.emplace(name, tableKey(t));
        if (inserted) continue;
        if (it->second.empty()) {
            return util::fail(
                util::format("table %s would be typed %s, a name the types file already uses; rename "
                             "the table or the binding",
                             util::quote(tableKey(t)).c_str(), name.c_str()));
        }
        return util::fail(util::format("tables %s and %s would both be typed %s; rename one of them",
                                       util::quote(it->second).c_str(), util::quote(tableKey(t)).c_str(),
                                       name.c_str()));
    }
    return util::ok();
}

std::vector<std::string> reservedTypeNames(const platform::ProjectMetadata* metadata, const EnvTypes* env) {
    std::vector<std::string> reserved = builtinNames();
    if (metadata) {
        for (const auto& c : metadata->Collections) reserved.push_back(collectionInterfaceName(c.Slug));
    }
    if (env) reserved.insert(reserved.end(), env->names.begin(), env->names.end());
    return reserved;
}

std::string GenerateTypeScript(const std::vector<TableSchema>& tables, const platform::ProjectMetadata* metadata,
                               const EnvTypes* env) {
    std::vector<TableSchema> sorted = tables;
    std::stable_sort(sorted.begin(), sorted.end(), lessTable);

    std::string out = "// Generated by Oakhollow CLI. Do not edit manually.\n";
    // The binding types (KVNamespace, Hyperdrive...) are the globals of the
    // workers types package; the reference brings them in wherever this
    // file is compiled.
    if (env) out += "/// <reference types=\"@cloudflare/workers-types\" />\n";
    out += "\n";
    bool usesJson = std::any_of(sorted.begin(), sorted.end(), [](const TableSchema& t) {
        return std::any_of(t.Columns.begin(), t.Columns.end(), [](const ColumnSchema& c) {
            return util::contains(c.Type, "JsonValue") || util::contains(c.InsertType, "JsonValue");
        });
    });
    if (usesJson) {
        out +=
            "export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue "
            "};\n\n";
    }
    for (const auto& table : sorted) {
        const std::string name = tableInterfaceName(table);
        out += "export interface " + name + " {\n";
        for (const auto& col : table.Columns) out += "  " + propertyName(col.Name) + ": " + columnType(col) + ";\n";
        out += "}\n\n";
        if (table.Kind != RelationKind::Table) continue;
        // What an insert may give: everything but what the database computes,
        // in every form the driver sends; only what has no default and may
        // not be NULL is required. An update may give any of it.
        for (const char* kind : {"Insert", "Update"}) {
            bool update = std::string(kind) == "Update";
            out += "export interface " + name + kind + " {\n";
            for (const auto& col : table.Columns) {
                if (col.IsGenerated) continue;
                bool optional = update || col.IsNullable || col.HasDefault;
                std::string type = col.InsertType.empty() ? col.Type : col.InsertType;
                if (col.IsNullable) type += " | null";
                out += "  " + propertyName(col.Name) + (optional ? "?" : "") + ": " + type + ";\n";
            }
            out += "}\n\n";
        }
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
    for (const auto& table : sorted) {
        out += "    " + stringLiteral(tableKey(table)) + ": " + tableInterfaceName(table) + ";\n";
    }
    out += "  };\n";
    out += "  queues: Record<string, any>;\n";
    out += "  cache: Record<string, any>;\n";
    out += "}\n";
    if (env) out += "\n" + env->text;
    return out;
}

}  // namespace db
