#include "db/introspect.hpp"

#include <algorithm>
#include <cstdlib>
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

// Tables that record which migrations ran: wrangler's for D1 and ours. They
// are bookkeeping, not the application's data.
constexpr const char* kD1Bookkeeping = "'d1_migrations', '_oakhollow_migrations', '_oakhollow_d1_checksums'";
constexpr const char* kPostgresBookkeeping = "_oakhollow_migrations";

// A SQL string literal: the name stays one value whatever it holds.
std::string sqlString(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// SQLite's own tables (sqlite_*) and D1's (_cf_*): local D1 refuses any
// statement that touches a _cf_ table, so the query itself must leave them
// out. The escape keeps "_" from standing for any character.
std::string d1RelationFilter(const std::string& migrationsTable) {
    return std::string(
               "m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
               "AND m.name NOT LIKE '\\_cf\\_%' ESCAPE '\\' AND m.name NOT IN (") +
           kD1Bookkeeping + (migrationsTable.empty() ? "" : ", " + sqlString(migrationsTable)) + ")";
}

// Every column of every table and view in one statement (one wrangler start
// instead of one per table). table_xinfo, unlike table_info, lists generated
// columns. The LEFT JOIN keeps a table whose column list is empty.
std::string batchedColumnsQuery(const std::string& migrationsTable) {
    return "SELECT m.name AS tbl, m.type AS kind, instr(upper(m.sql), 'WITHOUT ROWID') > 0 AS wr, p.cid AS cid, "
           "p.name AS name, p.type AS type, p.\"notnull\" AS \"notnull\", p.dflt_value IS NOT NULL AS dflt, p.pk AS "
           "pk, p.hidden AS hidden FROM sqlite_master m LEFT JOIN pragma_table_xinfo(m.name) p WHERE " +
           d1RelationFilter(migrationsTable) + " ORDER BY m.rowid, p.cid";
}

std::string d1RelationList(const std::string& migrationsTable) {
    return "SELECT m.name AS name, m.type AS kind, instr(upper(m.sql), 'WITHOUT ROWID') > 0 AS wr FROM sqlite_master "
           "m WHERE " +
           d1RelationFilter(migrationsTable);
}

// Every column of every table, view and materialized view of the schemas the
// project uses, with each column's type resolved through its domains to the
// base type the server reports to clients (and so the one node-postgres
// parses by). Partitions are read through their parent; relations that belong
// to an extension are the extension's, not the application's.
constexpr const char* kPostgresColumns = R"SQL(WITH RECURSIVE cols AS (
  SELECT n.nspname AS nsp, c.relname AS rel, c.relkind AS kind, a.attnum AS num, a.attname AS col,
         a.attnotnull AS nn, a.atthasdef AS hd, a.attidentity AS ident, a.attgenerated AS gen,
         a.attndims AS dims, a.atttypid AS typ,
         EXISTS (SELECT 1 FROM pg_catalog.pg_index i
                 WHERE i.indrelid = c.oid AND i.indisprimary AND a.attnum = ANY (i.indkey)) AS pk
  FROM pg_catalog.pg_attribute a
  JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND NOT c.relispartition
    AND a.attnum > 0 AND NOT a.attisdropped AND c.relname <> $2::text
    AND CASE WHEN $1::text = ''
             THEN n.nspname NOT IN ('pg_catalog', 'information_schema')
                  AND n.nspname NOT LIKE 'pg\_toast%' AND n.nspname NOT LIKE 'pg\_temp\_%'
             ELSE n.nspname = $1::text END
    AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
                    WHERE d.classid = 'pg_catalog.pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'e')
), dom (typ, oid, nn, hd, depth) AS (
  SELECT DISTINCT typ, typ, false, false, 0 FROM cols
  UNION ALL
  SELECT d.typ, t.typbasetype, d.nn OR t.typnotnull, d.hd OR t.typdefault IS NOT NULL, d.depth + 1
  FROM dom d JOIN pg_catalog.pg_type t ON t.oid = d.oid WHERE t.typtype = 'd'
), base AS (
  SELECT DISTINCT ON (typ) typ, oid, nn, hd FROM dom ORDER BY typ, depth DESC
)
SELECT cols.nsp, cols.rel, cols.kind, cols.col, cols.nn OR b.nn, cols.hd OR b.hd,
       cols.ident, cols.gen, cols.pk, b.oid, t.typtype, cols.dims,
       CASE WHEN t.typtype = 'e' THEN (SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder)
                                       FROM pg_catalog.pg_enum e WHERE e.enumtypid = b.oid) END
FROM cols JOIN base b ON b.typ = cols.typ JOIN pg_catalog.pg_type t ON t.oid = b.oid
ORDER BY cols.nsp, cols.rel, cols.num)SQL";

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
    if (!doc.is_array())
        return util::fail(std::string("json: cannot unmarshal ") + util::jsonKind(doc.type()) +
                          " into an array of results");
    std::vector<WranglerResult> decoded;
    for (const auto& element : doc) {
        if (element.is_null()) {
            decoded.emplace_back();
            continue;
        }
        if (!element.is_object()) {
            return util::fail(std::string("json: cannot unmarshal ") + util::jsonKind(element.type()) +
                              " into a result object");
        }
        WranglerResult r;
        if (auto it = element.find("results"); it != element.end() && !it->is_null()) {
            if (!it->is_array()) return util::fail(util::fieldTypeError(it->type(), "results", "array"));
            for (const auto& row : *it) {
                if (!row.is_object() && !row.is_null()) {
                    return util::fail(std::string("json: cannot unmarshal ") + util::jsonKind(row.type()) +
                                      " into a row object");
                }
                r.results.push_back(row.is_null() ? json::object() : row);
            }
        }
        if (auto it = element.find("success"); it != element.end() && !it->is_null()) {
            if (!it->is_boolean()) return util::fail(util::fieldTypeError(it->type(), "success", "bool"));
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

// A number field, or fallback when it is missing or not a number.
double numberField(const json& row, const char* key, double fallback) {
    auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

/// What the relation a column belongs to says about its columns.
struct D1Relation {
    RelationKind kind = RelationKind::Table;
    bool withoutRowid = false;
    int keyColumns = 0;  ///< columns with a non-zero "pk"
};

// One column from a table_xinfo row. SQLite lets a rowid table's key columns
// hold NULL unless declared NOT NULL, except the rowid alias (a sole INTEGER
// PRIMARY KEY), which is never NULL and is assigned when left out; a WITHOUT
// ROWID table's key columns are never NULL. Only the first key column ("pk"
// 1) counts as primary.
ColumnSchema columnFromPragma(const json& row, const D1Relation& relation) {
    ColumnSchema col;
    col.Name = stringField(row, "name");
    std::string declared = stringField(row, "type");
    col.Type = mapSQLiteType(declared);
    col.InsertType = sqliteInsertType(declared);
    double pk = numberField(row, "pk", 0);
    bool rowidAlias = relation.kind == RelationKind::Table && !relation.withoutRowid && relation.keyColumns == 1 &&
                      pk == 1 && upper(declared) == "INTEGER";
    bool keyNeverNull = pk > 0 && relation.withoutRowid;
    col.IsNullable = numberField(row, "notnull", 0) == 0 && !rowidAlias && !keyNeverNull;
    col.IsPrimary = pk == 1;
    double hidden = numberField(row, "hidden", 0);
    col.IsGenerated = hidden == 2 || hidden == 3;
    auto dflt = row.find("dflt");
    col.HasDefault = rowidAlias || (dflt != row.end() && dflt->is_number() && dflt->get<double>() != 0);
    return col;
}

// Columns a plain SELECT * never returns (a virtual table's hidden columns).
bool isHiddenColumn(const json& row) {
    return numberField(row, "hidden", 0) == 1;
}

D1Relation relationOf(const json& row) {
    D1Relation relation;
    relation.kind = stringField(row, "kind") == "view" ? RelationKind::View : RelationKind::Table;
    relation.withoutRowid = numberField(row, "wr", 0) != 0;
    return relation;
}

std::vector<ColumnSchema> columnsFromPragma(const std::vector<const json*>& rows, D1Relation relation) {
    relation.keyColumns = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const json* r) { return numberField(*r, "pk", 0) > 0; }));
    std::vector<ColumnSchema> columns;
    for (const json* row : rows) {
        if (!isHiddenColumn(*row)) columns.push_back(columnFromPragma(*row, relation));
    }
    return columns;
}

// The rows of a successful single-result query, or nothing.
std::optional<std::vector<json>> queryRows(const D1Query& query, const std::string& sql) {
    auto ran = query(sql);
    if (!ran || !ran->success()) return std::nullopt;
    auto decoded = decodeWranglerOutput(ran->out);
    if (!decoded || decoded->empty() || !decoded->front().success) return std::nullopt;
    return std::move(decoded->front().results);
}

// The batched read: one row per column, grouped by relation in relation order.
std::optional<std::vector<TableSchema>> introspectD1Batched(const D1Query& query, const std::string& sourceBinding,
                                                            const std::string& migrationsTable) {
    auto rows = queryRows(query, batchedColumnsQuery(migrationsTable));
    if (!rows) return std::nullopt;
    std::vector<TableSchema> tables;
    std::vector<std::vector<const json*>> columnRows;
    std::vector<D1Relation> relations;
    std::map<std::string, std::size_t> index;
    for (const auto& row : *rows) {
        std::string table = stringField(row, "tbl");
        if (table.empty()) continue;
        auto [it, inserted] = index.emplace(table, tables.size());
        if (inserted) {
            D1Relation relation = relationOf(row);
            tables.push_back(TableSchema{table, {}, sourceBinding, "", relation.kind});
            relations.push_back(relation);
            columnRows.emplace_back();
        }
        auto cid = row.find("cid");
        if (cid == row.end() || cid->is_null()) continue;  // a table without columns
        columnRows[it->second].push_back(&row);
    }
    for (std::size_t i = 0; i < tables.size(); ++i) tables[i].Columns = columnsFromPragma(columnRows[i], relations[i]);
    return tables;
}

// The relation-by-relation read: a list, then one table_xinfo per relation.
util::Result<std::vector<TableSchema>> introspectD1PerTable(const D1Query& query, const std::string& sourceBinding,
                                                            const std::string& migrationsTable) {
    auto listed = query(d1RelationList(migrationsTable));
    if (!listed) {
        return util::fail(
            util::format("failed to list D1 tables: %s (output: %s)", listed.error().message().c_str(), ""));
    }
    if (!listed->success()) {
        std::string said = wranglerErrorText(listed->err);
        std::string cause = listed->describe() + (said.empty() ? "" : ": " + said);
        if (util::trim(listed->out).empty()) return util::fail("failed to list D1 tables: " + cause);
        return util::fail(
            util::format("failed to list D1 tables: %s (output: %s)", cause.c_str(), listed->out.c_str()));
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
        auto columns = queryRows(query,
                                 "SELECT name, type, \"notnull\", dflt_value IS NOT NULL AS dflt, pk, hidden "
                                 "FROM pragma_table_xinfo(" +
                                     sqlString(table) + ")");
        if (!columns) continue;
        std::vector<const json*> columnRows;
        for (const auto& col : *columns) columnRows.push_back(&col);
        D1Relation relation = relationOf(row);
        tables.push_back(TableSchema{table, columnsFromPragma(columnRows, relation), sourceBinding, "", relation.kind});
    }
    return tables;
}

}  // namespace

namespace {

// Values D1 can hold in a column without a usable affinity: every storage
// class but NULL (a BLOB arrives as an array of byte values).
constexpr const char* kAnySQLiteValue = "number | string | number[]";

// What bind() takes for a BLOB: the bytes, never the array of numbers a
// read gives.
constexpr const char* kD1Blob = "ArrayBuffer | ArrayBufferView";
// Everything bind() takes.
constexpr const char* kAnyD1Value = "number | string | boolean | ArrayBuffer | ArrayBufferView";

// postgres-interval's object: its fields, and the toPostgres() by which
// node-postgres sends it back.
const char* const kInterval =
    "{ years?: number; months?: number; days?: number; hours?: number; minutes?: number; seconds?: number; "
    "milliseconds?: number; toPostgres(): string }";
// A date or timestamp: a Date, or, for 'infinity' and '-infinity', the
// number Infinity or -Infinity.
const char* const kTime = "Date | number";
const char* const kPoint = "{ x: number; y: number }";
const char* const kCircle = "{ x: number; y: number; radius: number }";

// Wraps a union in parentheses so that "[]" applies to all of it.
std::string element(const std::string& ts) {
    return ts.find(" | ") != std::string::npos ? "(" + ts + ")" : ts;
}

}  // namespace

const std::vector<SQLiteTypeMapping>& sqliteTypeMappings() {
    // The first five rows are SQLite's affinity rules, in SQLite's order; what
    // a column holds follows its affinity, and the D1 binding returns INTEGER
    // and REAL values as numbers, TEXT as strings and BLOBs as arrays of byte
    // values. NUMERIC affinity keeps text that does not look like a number, so
    // the usual names decide there: BOOLEAN is 1/0, dates and times are text.
    // A DATE or TIME column has NUMERIC affinity too: an integer stored in it
    // (a Unix time) comes back as a number.
    static const std::vector<SQLiteTypeMapping> rules = {
        {"INT", false, "number", "number | boolean"},
        {"CHAR", false, "string", "string"},
        {"CLOB", false, "string", "string"},
        {"TEXT", false, "string", "string"},
        {"BLOB", false, "number[]", kD1Blob},
        {"", true, kAnySQLiteValue, kAnyD1Value},
        {"REAL", false, "number", "number"},
        {"FLOA", false, "number", "number"},
        {"DOUB", false, "number", "number"},
        {"BOOL", false, "number", "boolean | number"},
        {"DATE", false, "string | number", "string | number"},
        {"TIME", false, "string | number", "string | number"},
        {"UUID", true, "string", "string"},
        {"ANY", true, kAnySQLiteValue, kAnyD1Value},
        {"NUMERIC", false, "number", "number | string"},
        {"DECIMAL", false, "number", "number | string"},
    };
    return rules;
}

std::string mapSQLiteType(const std::string& declaredType) {
    std::string t = upper(util::trim(declaredType));
    for (const auto& rule : sqliteTypeMappings()) {
        if (rule.exact ? t == rule.text : util::contains(t, rule.text)) return rule.typeScript;
    }
    // Any other NUMERIC-affinity type: text that looks like a number is
    // stored as one, other text stays text.
    return "number | string";
}

std::string sqliteInsertType(const std::string& declaredType) {
    std::string t = upper(util::trim(declaredType));
    for (const auto& rule : sqliteTypeMappings()) {
        if (rule.exact ? t == rule.text : util::contains(t, rule.text)) {
            return rule.insertType ? rule.insertType : rule.typeScript;
        }
    }
    return "number | string";
}

const std::vector<PostgresTypeMapping>& postgresTypeMappings() {
    // node-postgres's default text parsers (pg-types), by type OID. int8 and
    // numeric stay strings (no precision lost); numeric[] is parsed with
    // parseFloat. bytea arrives as a Buffer, a Uint8Array.
    static const std::vector<PostgresTypeMapping> mappings = {
        {16, "bool", "boolean", false},       {17, "bytea", "Uint8Array", false},  {20, "int8", "string", false},
        {21, "int2", "number", false},        {23, "int4", "number", false},       {26, "oid", "number", false},
        {114, "json", "JsonValue", false},    {3802, "jsonb", "JsonValue", false}, {600, "point", kPoint, false},
        {700, "float4", "number", false},     {701, "float8", "number", false},    {718, "circle", kCircle, false},
        {1082, "date", kTime, false},         {1114, "timestamp", kTime, false},   {1184, "timestamptz", kTime, false},
        {1186, "interval", kInterval, false}, {199, "_json", "JsonValue", true},   {3807, "_jsonb", "JsonValue", true},
        {651, "_cidr", "string", true},       {791, "_money", "string", true},     {1000, "_bool", "boolean", true},
        {1001, "_bytea", "Uint8Array", true}, {1005, "_int2", "number", true},     {1007, "_int4", "number", true},
        {1008, "_regproc", "string", true},   {1009, "_text", "string", true},     {1014, "_bpchar", "string", true},
        {1015, "_varchar", "string", true},   {1016, "_int8", "string", true},     {1017, "_point", kPoint, true},
        {1021, "_float4", "number", true},    {1022, "_float8", "number", true},   {1028, "_oid", "number", true},
        {1040, "_macaddr", "string", true},   {1041, "_inet", "string", true},     {1115, "_timestamp", kTime, true},
        {1182, "_date", kTime, true},         {1183, "_time", "string", true},     {1185, "_timestamptz", kTime, true},
        {1187, "_interval", kInterval, true}, {1231, "_numeric", "number", true},  {1270, "_timetz", "string", true},
        {2951, "_uuid", "string", true},      {3907, "_numrange", "string", true},
    };
    return mappings;
}

std::string mapPostgresType(const PostgresColumnType& t) {
    for (const auto& m : postgresTypeMappings()) {
        if (m.oid != t.wireOid) continue;
        if (!m.isArray) return m.typeScript;
        std::string ts = element(m.typeScript);
        for (int i = 0; i < std::max(1, t.arrayDepth); ++i) ts += "[]";
        return ts;
    }
    // Unparsed types arrive as the server's text; for an enum that text is
    // one of its labels.
    if (t.isEnum && !t.enumLabels.empty()) {
        std::vector<std::string> labels;
        for (const auto& label : t.enumLabels) labels.push_back(json(label).dump());
        return util::join(labels, " | ");
    }
    return "string";
}

namespace {

// What node-postgres sends that the server takes, for a value of a type
// named (the catalog's name; an array's element type for arrays): numbers
// become their text, bigints too, Dates an ISO time, Buffers and other
// byte views bytea, objects their JSON (or their toPostgres() text).
// Types not listed take their text only.
const char* scalarInsertType(const std::string& name) {
    static const std::map<std::string, const char*> types = {
        {"bool", "boolean"},
        {"bytea", "Uint8Array | string"},
        {"int2", "number | bigint"},
        {"int4", "number | bigint"},
        {"oid", "number | bigint"},
        {"int8", "number | bigint | string"},
        {"numeric", "number | bigint | string"},
        {"money", "number | bigint | string"},
        {"float4", "number"},
        {"float8", "number"},
        // An array would be sent as a Postgres array literal, which is no
        // JSON: a JSON array goes as its text.
        {"json", "string | number | boolean | { [key: string]: JsonValue }"},
        {"jsonb", "string | number | boolean | { [key: string]: JsonValue }"},
        {"date", "Date | string"},
        {"timestamp", "Date | string"},
        {"timestamptz", "Date | string"},
        {"interval", nullptr},
    };
    auto it = types.find(name);
    if (it == types.end()) return "string";
    return it->second ? it->second : "";
}

}  // namespace

std::string postgresInsertType(const PostgresColumnType& t) {
    if (t.isEnum && !t.enumLabels.empty()) return mapPostgresType(t);
    const PostgresTypeMapping* found = nullptr;
    for (const auto& m : postgresTypeMappings()) {
        if (m.oid == t.wireOid) found = &m;
    }
    // numeric and money have no parser (they arrive as text) but take numbers.
    std::string name = found ? found->name : t.wireOid == 1700 ? "numeric" : t.wireOid == 790 ? "money" : "";
    bool isArray = found && found->isArray;
    std::string scalar = scalarInsertType(isArray ? name.substr(1) : name);
    if (scalar.empty()) scalar = std::string("string | ") + kInterval;  // interval: text or the parsed object
    if (!isArray) return scalar;
    std::string ts = element(scalar);
    for (int i = 0; i < std::max(1, t.arrayDepth); ++i) ts += "[]";
    return "string | " + ts;  // an array literal's text, or the array
}

std::string wranglerErrorText(const std::string& err) {
    // Colour codes out, then the lines.
    std::string plain;
    for (std::size_t i = 0; i < err.size(); ++i) {
        if (err[i] == '\x1b' && i + 1 < err.size() && err[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < err.size() && !(err[j] >= '@' && err[j] <= '~')) ++j;
            i = j;
            continue;
        }
        plain += err[i];
    }
    std::vector<std::string> block;
    std::vector<std::string> lines;
    bool inBlock = false;
    for (const auto& raw : util::split(plain, "\n")) {
        std::string line = util::trim(raw);
        if (line.empty()) continue;
        if (util::contains(line, "[ERROR]")) {
            inBlock = true;
            block.clear();
        } else if (util::contains(line, "[WARNING]") || util::startsWith(line, "\U0001FAB5") ||
                   util::contains(line, "Logs were written")) {
            inBlock = false;
            continue;
        }
        if (inBlock) block.push_back(line);
        lines.push_back(line);
    }
    if (!block.empty()) return util::join(block, " ");
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
    return util::join(lines, " ");
}

util::Result<std::vector<TableSchema>> introspectD1(const D1Query& query, const std::string& sourceBinding,
                                                    const std::string& migrationsTable) {
    if (auto tables = introspectD1Batched(query, sourceBinding, migrationsTable)) return std::move(*tables);
    return introspectD1PerTable(query, sourceBinding, migrationsTable);
}

util::Invocation d1ExecuteInvocation(const std::string& databaseName, const std::string& projectRoot,
                                     const std::string& sql) {
    util::Invocation invocation = wrangler::wranglerInvocation(
        projectRoot, {"d1", "execute", databaseName, "--local", "--command", sql, "--json", "-c", "wrangler.toml"});
    invocation.in = util::Stream::Null;
    invocation.out = util::Stream::Capture;
    // Kept for its error block: what wrangler refused is what the user
    // must fix (an invalid binding, an unknown database).
    invocation.err = util::Stream::Capture;
    return invocation;
}

util::Result<std::vector<TableSchema>> IntrospectD1Local(const std::string& databaseName,
                                                         const std::string& projectRoot,
                                                         const std::string& sourceBinding,
                                                         const std::string& migrationsTable) {
    D1Query query = [&](const std::string& sql) {
        return util::runProcess(d1ExecuteInvocation(databaseName, projectRoot, sql));
    };
    return introspectD1(query, sourceBinding, migrationsTable);
}

util::Result<std::vector<TableSchema>> IntrospectPostgres(const std::string& connectionString,
                                                          const std::string& sourceBinding, const std::string& schema) {
    auto conn = db::pg::Connection::open(connectionString);
    if (!conn) return util::wrapErr("failed to connect to Postgres", conn.error());
    auto rows = conn->query(kPostgresColumns, {schema, kPostgresBookkeeping});
    if (!rows) return util::wrapErr("failed to list Postgres tables", rows.error());
    // A misspelled schema would read as a database without tables.
    if (!schema.empty() && rows->empty()) {
        auto found = conn->query("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1", {schema});
        if (!found) return util::wrapErr("failed to list Postgres tables", found.error());
        if (found->empty()) return util::fail("schema " + util::quote(schema) + " does not exist");
    }

    std::vector<TableSchema> tables;
    std::string lastKey;
    auto text = [](const std::optional<std::string>& cell) { return cell ? *cell : std::string(); };
    for (const auto& row : *rows) {
        if (row.size() < 13 || !row[0] || !row[1] || !row[3]) continue;
        std::string nsp = *row[0];
        std::string key = nsp + '\0' + *row[1];
        if (tables.empty() || key != lastKey) {
            TableSchema table;
            table.Name = *row[1];
            table.SourceBinding = sourceBinding;
            table.Schema = (!schema.empty() || nsp == "public") ? "" : nsp;
            std::string kind = text(row[2]);
            table.Kind = (kind == "v" || kind == "m") ? RelationKind::View : RelationKind::Table;
            tables.push_back(std::move(table));
            lastKey = key;
        }
        ColumnSchema col;
        col.Name = *row[3];
        col.IsNullable = text(row[4]) != "t";
        std::string identity = text(row[6]);
        std::string generated = text(row[7]);
        col.IsGenerated = !generated.empty();
        // A generated column's expression is stored as its default; it is
        // not one an insert can rely on.
        col.HasDefault = (text(row[5]) == "t" && !col.IsGenerated) || !identity.empty();
        col.IsPrimary = text(row[8]) == "t";
        PostgresColumnType type;
        type.wireOid = static_cast<uint32_t>(std::strtoul(text(row[9]).c_str(), nullptr, 10));
        type.isEnum = text(row[10]) == "e";
        type.arrayDepth = std::atoi(text(row[11]).c_str());
        if (row[12]) {
            auto labels = util::parseJson<json>(*row[12]);
            if (labels && labels->is_array()) {
                for (const auto& label : *labels) {
                    if (label.is_string()) type.enumLabels.push_back(label.get<std::string>());
                }
            }
        }
        col.Type = mapPostgresType(type);
        col.InsertType = postgresInsertType(type);
        tables.back().Columns.push_back(std::move(col));
    }
    return tables;
}

}  // namespace db
