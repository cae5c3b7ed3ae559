#include "db/introspect.hpp"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "db/pg_connection.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "wrangler/toolchain.hpp"

namespace db {
namespace {

using nlohmann::json;

// The `_` and `%` in the patterns are LIKE wildcards, as in the table list
// below; local D1 refuses any statement that touches a _cf_ table, so they
// must be left out by the query itself.
constexpr const char* kD1TableFilter = "m.type='table' AND m.name NOT LIKE 'sqlite_%' AND m.name NOT LIKE '_cf_%'";
constexpr const char* kD1TableList =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '_cf_%'";

// Every column of every table in one statement (one wrangler start instead of
// one per table). The LEFT JOIN keeps a table whose column list is empty, as
// reading tables one by one would.
std::string batchedColumnsQuery() {
    return std::string(
               "SELECT m.name AS tbl, p.cid AS cid, p.name AS name, p.type AS type, p.\"notnull\" AS "
               "\"notnull\", p.pk AS pk FROM sqlite_master m LEFT JOIN pragma_table_info(m.name) p WHERE ") +
           kD1TableFilter + " ORDER BY m.rowid, p.cid";
}

constexpr const char* kPostgresTableList =
    "\n\t\tSELECT table_name \n\t\tFROM information_schema.tables \n\t\tWHERE table_schema = 'public' \n\t\tAND "
    "table_type = 'BASE TABLE'\n\t";

// Columns of one table of schema public, in position order. Restricting the
// schema keeps a same-named table elsewhere from mixing in its columns, and
// the order keeps the generated types stable between runs.
constexpr const char* kPostgresColumns =
    "SELECT c.column_name, c.data_type, c.is_nullable,\n"
    "       EXISTS (\n"
    "           SELECT 1 FROM information_schema.key_column_usage kcu\n"
    "           JOIN information_schema.table_constraints tc\n"
    "             ON kcu.constraint_name = tc.constraint_name\n"
    "            AND kcu.constraint_schema = tc.constraint_schema\n"
    "           WHERE kcu.table_schema = c.table_schema AND kcu.table_name = $1\n"
    "             AND kcu.column_name = c.column_name\n"
    "             AND tc.constraint_type = 'PRIMARY KEY'\n"
    "       ) AS is_primary\n"
    "FROM information_schema.columns c\n"
    "WHERE c.table_schema = 'public' AND c.table_name = $1\n"
    "ORDER BY c.ordinal_position";

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

/// One element of wrangler's JSON output.
struct WranglerResult {
    std::vector<json> results;  ///< row objects
    bool success = false;
};

// Decodes wrangler's standard output: an array of objects, each with an
// optional "results" array of row objects and an optional "success" flag.
util::Result<std::vector<WranglerResult>> decodeWranglerOutput(const std::string& out) {
    auto parsed = util::parseJson<json>(out);
    if (!parsed) return util::fail(parsed.error());
    const json& doc = *parsed;
    if (!doc.is_array()) return util::fail("cannot decode " + std::string(doc.type_name()) + " as an array of results");
    std::vector<WranglerResult> decoded;
    for (const auto& element : doc) {
        if (element.is_null()) {
            decoded.emplace_back();
            continue;
        }
        if (!element.is_object()) {
            return util::fail("cannot decode " + std::string(element.type_name()) + " as a result object");
        }
        WranglerResult r;
        if (auto it = element.find("results"); it != element.end() && !it->is_null()) {
            if (!it->is_array()) return util::fail("cannot decode \"results\" of type " + std::string(it->type_name()));
            for (const auto& row : *it) {
                if (!row.is_object() && !row.is_null()) {
                    return util::fail("cannot decode a row of type " + std::string(row.type_name()));
                }
                r.results.push_back(row.is_null() ? json::object() : row);
            }
        }
        if (auto it = element.find("success"); it != element.end() && !it->is_null()) {
            if (!it->is_boolean())
                return util::fail("cannot decode \"success\" of type " + std::string(it->type_name()));
            r.success = it->get<bool>();
        }
        decoded.push_back(std::move(r));
    }
    return decoded;
}

std::string stringField(const json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One column from a table_info row: "notnull" must be a non-zero number to
// make the column required, and only the first key column ("pk" 1) counts as
// primary.
ColumnSchema columnFromPragma(const json& row) {
    ColumnSchema col;
    col.Name = stringField(row, "name");
    col.Type = mapSQLiteType(stringField(row, "type"));
    auto notnull = row.find("notnull");
    col.IsNullable = notnull == row.end() || !notnull->is_number() || notnull->get<double>() == 0;
    auto pk = row.find("pk");
    col.IsPrimary = pk != row.end() && pk->is_number() && pk->get<double>() == 1;
    return col;
}

// The rows of a successful single-result query, or nothing.
std::optional<std::vector<json>> queryRows(const D1Query& query, const std::string& sql) {
    auto ran = query(sql);
    if (!ran || !ran->success()) return std::nullopt;
    auto decoded = decodeWranglerOutput(ran->out);
    if (!decoded || decoded->empty() || !decoded->front().success) return std::nullopt;
    return std::move(decoded->front().results);
}

std::string quoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// The batched read: one row per column, grouped by table in table order.
std::optional<std::vector<TableSchema>> introspectD1Batched(const D1Query& query, const std::string& sourceBinding) {
    auto rows = queryRows(query, batchedColumnsQuery());
    if (!rows) return std::nullopt;
    std::vector<TableSchema> tables;
    std::map<std::string, std::size_t> index;
    for (const auto& row : *rows) {
        std::string table = stringField(row, "tbl");
        if (table.empty()) continue;
        auto [it, inserted] = index.emplace(table, tables.size());
        if (inserted) tables.push_back(TableSchema{table, {}, sourceBinding});
        auto cid = row.find("cid");
        if (cid == row.end() || cid->is_null()) continue;  // a table without columns
        tables[it->second].Columns.push_back(columnFromPragma(row));
    }
    return tables;
}

// The table-by-table read: a list, then one table_info per table.
util::Result<std::vector<TableSchema>> introspectD1PerTable(const D1Query& query, const std::string& sourceBinding) {
    auto listed = query(kD1TableList);
    if (!listed) {
        return util::fail(
            util::format("failed to list D1 tables: %s (output: %s)", listed.error().message().c_str(), ""));
    }
    if (!listed->success()) {
        return util::fail(
            util::format("failed to list D1 tables: %s (output: %s)", listed->describe().c_str(), listed->out.c_str()));
    }
    auto decoded = decodeWranglerOutput(listed->out);
    if (!decoded) {
        return util::fail(util::format("failed to parse D1 tables JSON: %s (output: %s)",
                                       decoded.error().message().c_str(), listed->out.c_str()));
    }
    if (decoded->empty() || !decoded->front().success) {
        return util::fail("D1 introspection failed or returned no results");
    }
    std::vector<TableSchema> tables;
    for (const auto& row : decoded->front().results) {
        std::string table = stringField(row, "name");
        if (table.empty()) continue;
        auto columns = queryRows(query, "PRAGMA table_info(" + quoteIdentifier(table) + ")");
        if (!columns) continue;
        TableSchema schema{table, {}, sourceBinding};
        for (const auto& col : *columns) schema.Columns.push_back(columnFromPragma(col));
        tables.push_back(std::move(schema));
    }
    return tables;
}

}  // namespace

std::string mapSQLiteType(const std::string& declaredType) {
    std::string t = upper(declaredType);
    if (util::contains(t, "INT")) return "number";
    if (util::contains(t, "TEXT") || util::contains(t, "CHAR") || t == "UUID") return "string";
    if (util::contains(t, "REAL") || util::contains(t, "FLOAT") || util::contains(t, "DOUBLE")) return "number";
    if (util::contains(t, "BLOB")) return "Uint8Array";
    if (util::contains(t, "BOOL")) return "boolean";
    return "any";
}

std::string mapPostgresType(const std::string& dataType) {
    std::string t = util::toLower(dataType);
    if (util::contains(t, "int") || t == "numeric" || t == "real" || t == "double precision") return "number";
    if (util::contains(t, "text") || util::contains(t, "char") || t == "uuid") return "string";
    if (t == "boolean") return "boolean";
    if (t == "timestamp" || t == "date") return "string";
    return "any";
}

util::Result<std::vector<TableSchema>> introspectD1(const D1Query& query, const std::string& sourceBinding) {
    if (auto tables = introspectD1Batched(query, sourceBinding)) return std::move(*tables);
    return introspectD1PerTable(query, sourceBinding);
}

util::Invocation d1ExecuteInvocation(const std::string& databaseName, const std::string& projectRoot,
                                     const std::string& sql) {
    util::Invocation invocation = wrangler::wranglerInvocation(
        projectRoot, {"d1", "execute", databaseName, "--local", "--command", sql, "--json"});
    invocation.in = util::Stream::Null;
    invocation.out = util::Stream::Capture;
    // wrangler's diagnostics would only repeat what the exit status says,
    // and may name local paths; they are neither shown nor quoted.
    invocation.err = util::Stream::Null;
    return invocation;
}

util::Result<std::vector<TableSchema>> IntrospectD1Local(const std::string& databaseName,
                                                         const std::string& projectRoot,
                                                         const std::string& sourceBinding) {
    D1Query query = [&](const std::string& sql) {
        return util::runProcess(d1ExecuteInvocation(databaseName, projectRoot, sql));
    };
    return introspectD1(query, sourceBinding);
}

util::Result<std::vector<TableSchema>> IntrospectPostgres(const std::string& connectionString,
                                                          const std::string& sourceBinding) {
    auto conn = db::pg::Connection::open(connectionString);
    if (!conn) return util::wrapErr("failed to connect to Postgres", conn.error());
    auto tableRows = conn->query(kPostgresTableList);
    if (!tableRows) return util::wrapErr("failed to list Postgres tables", tableRows.error());

    std::vector<TableSchema> tables;
    for (const auto& tableRow : *tableRows) {
        if (tableRow.empty() || !tableRow[0]) continue;
        const std::string& table = *tableRow[0];
        auto columnRows = conn->query(kPostgresColumns, {table});
        if (!columnRows) continue;
        TableSchema schema{table, {}, sourceBinding};
        for (const auto& row : *columnRows) {
            if (row.size() < 4 || !row[0] || !row[1] || !row[2] || !row[3]) continue;
            ColumnSchema col;
            col.Name = *row[0];
            col.Type = mapPostgresType(*row[1]);
            col.IsNullable = *row[2] == "YES";
            col.IsPrimary = *row[3] == "t";
            schema.Columns.push_back(std::move(col));
        }
        tables.push_back(std::move(schema));
    }
    return tables;
}

}  // namespace db
