#pragma once
// Reading the tables, views and columns of the project's databases, with each
// database type already turned into the TypeScript type of the value the
// Workers-side driver hands to code: the D1 binding for D1, node-postgres with
// its default parsers (the driver a Worker uses over Hyperdrive) for Postgres.
// A local D1 database is read through one `wrangler d1 execute --local --json`
// over pragma_table_xinfo; a Postgres database through one catalog query.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"

namespace db {

/// One column of an introspected table or view.
struct ColumnSchema {
    std::string Name;
    /// The TypeScript type of a non-null value as the driver returns it
    /// ("number", "string", "Date", "(\"a\" | \"b\")"...), never including null.
    std::string Type;
    /// The driver may return null for this column.
    bool IsNullable = false;
    /// The column belongs to the primary key (for SQLite: is its first column).
    bool IsPrimary = false;
    /// An insert may leave the column out: it has a default, is an identity
    /// or a rowid alias.
    bool HasDefault = false;
    /// The database computes the column; an insert cannot give it.
    bool IsGenerated = false;
    /// The TypeScript type of a non-null value an insert or update may give:
    /// every kind of value the driver sends that the column takes (numbers
    /// and bigints for a Postgres bigint, strings and Dates for a timestamp).
    /// Empty: the same as Type.
    std::string InsertType;
};

/// What kind of relation a TableSchema describes.
enum class RelationKind { Table, View };

/// One introspected table or view, its columns in the order the database gave
/// them.
struct TableSchema {
    std::string Name;
    std::vector<ColumnSchema> Columns;
    /// The binding of the database it came from ("DB", "PG"...).
    std::string SourceBinding;
    /// The Postgres schema when it is not the database's main one (public, or
    /// the schema the project names); empty otherwise.
    std::string Schema;
    RelationKind Kind = RelationKind::Table;
};

/// One SQLite rule: a declared type that contains (or, when exact, equals)
/// text, after upper-casing, holds values of TypeScript type typeScript.
struct SQLiteTypeMapping {
    const char* text;
    bool exact;
    const char* typeScript;
    /// What the D1 binding's bind() takes for such a column: numbers,
    /// strings, booleans (stored as 1/0) and ArrayBuffers or views (BLOBs);
    /// it refuses bigints, Dates, arrays and other objects.
    const char* insertType = nullptr;
};

/// The SQLite rules in the order they are tried: SQLite's own column
/// affinity rules, with the NUMERIC affinity refined by the usual type names.
const std::vector<SQLiteTypeMapping>& sqliteTypeMappings();

/// TypeScript type of what the D1 binding returns for a column of declared
/// SQLite type declaredType.
std::string mapSQLiteType(const std::string& declaredType);

/// TypeScript type of what the D1 binding's bind() takes for a column of
/// declared SQLite type declaredType.
std::string sqliteInsertType(const std::string& declaredType);

/// One built-in Postgres type node-postgres parses, by the type's OID.
struct PostgresTypeMapping {
    uint32_t oid;
    const char* name;        ///< the catalog's type name (arrays start with "_")
    const char* typeScript;  ///< for arrays, the element type (depth added by the caller)
    bool isArray;
};

/// Every type node-postgres parses by default; a type not listed arrives as
/// its text.
const std::vector<PostgresTypeMapping>& postgresTypeMappings();

/// What the Postgres catalog says about a column's type, after domains are
/// resolved to their base type (the type the server reports to clients).
struct PostgresColumnType {
    uint32_t wireOid = 0;
    /// Declared array dimensions (1 when an array type states none).
    int arrayDepth = 0;
    /// The labels of an enum type, in their order; empty for other types.
    std::vector<std::string> enumLabels;
    bool isEnum = false;
};

/// TypeScript type of what node-postgres (default parsers) returns for a
/// column of type t.
std::string mapPostgresType(const PostgresColumnType& t);

/// TypeScript type of what node-postgres sends for a parameter that a
/// column of type t takes: the row type's values (a Date, a parsed
/// interval, a Buffer...) and the text and numbers the server converts
/// (numbers and bigints for bigint and numeric, strings for timestamps and
/// intervals). Values the driver turns into text the server refuses are
/// left out: an object for a point, an array for a json column.
std::string postgresInsertType(const PostgresColumnType& t);

/// Runs one SQL text against a D1 database and returns the child's outcome
/// with its standard output captured (its standard error is not kept).
using D1Query = std::function<util::Result<util::ProcessResult>(const std::string& sql)>;

/// The tables and views of a local D1 database read through query. SQLite's
/// and D1's internal tables and the migration bookkeeping tables are left out.
/// All columns come from one query; only when that query fails are the
/// relations listed and read one by one, leaving out any whose read fails.
/// migrationsTable names the project's own migration record table, left out
/// too (empty: wrangler's default only).
util::Result<std::vector<TableSchema>> introspectD1(const D1Query& query, const std::string& sourceBinding,
                                                    const std::string& migrationsTable = "");

/// The child `wrangler d1 execute <databaseName> --local --command <sql>
/// --json -c wrangler.toml`, run in projectRoot with nothing on its input,
/// both output streams captured.
util::Invocation d1ExecuteInvocation(const std::string& databaseName, const std::string& projectRoot,
                                     const std::string& sql);

/// The tables of the local development copy of D1 database databaseName, read
/// by wrangler in projectRoot (which must hold a wrangler.toml declaring it).
/// Every table carries sourceBinding.
/// What wrangler said went wrong, from its standard error: the lines of its
/// error block ("✘ [ERROR] ..." and the lines under it), colour codes
/// removed, joined by single spaces; else its last three non-empty lines.
std::string wranglerErrorText(const std::string& err);

util::Result<std::vector<TableSchema>> IntrospectD1Local(const std::string& databaseName,
                                                         const std::string& projectRoot,
                                                         const std::string& sourceBinding,
                                                         const std::string& migrationsTable = "");

/// The tables, views and materialized views of the Postgres database of
/// connectionString (which must hold no "$"), each with its columns in
/// position order, read with one catalog query. With schema set only that
/// schema is read; otherwise every schema but the system ones, tables outside
/// public carrying their schema. The migration bookkeeping table is left out.
util::Result<std::vector<TableSchema>> IntrospectPostgres(const std::string& connectionString,
                                                          const std::string& sourceBinding,
                                                          const std::string& schema = "");

}  // namespace db
