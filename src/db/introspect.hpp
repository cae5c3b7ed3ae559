#pragma once
// Reading the tables and columns of the project's databases, with each
// database type already turned into the TypeScript type the generated
// interfaces use. A local D1 database is read through `wrangler d1 execute
// --local --json` (all tables' columns in one query, one wrangler process),
// a Postgres database over a connection from information_schema.

#include <functional>
#include <string>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"

namespace db {

/// One column of an introspected table.
struct ColumnSchema {
    std::string Name;
    /// "number", "string", "boolean", "Uint8Array" or "any".
    std::string Type;
    bool IsNullable = false;
    /// The column belongs to the primary key (for SQLite: is its first column).
    bool IsPrimary = false;
};

/// One introspected table, its columns in the order the database gave them.
struct TableSchema {
    std::string Name;
    std::vector<ColumnSchema> Columns;
    /// The binding of the database it came from ("DB", "PG"...).
    std::string SourceBinding;
};

/// TypeScript type of a SQLite declared column type (substring rules on the
/// upper-cased text; unknown and empty types give "any").
std::string mapSQLiteType(const std::string& declaredType);

/// TypeScript type of a Postgres information_schema data_type.
std::string mapPostgresType(const std::string& dataType);

/// Runs one SQL text against a D1 database and returns the child's outcome
/// with its standard output captured (its standard error is not kept).
using D1Query = std::function<util::Result<util::ProcessResult>(const std::string& sql)>;

/// The tables of a local D1 database read through query. Tables whose names
/// start with "sqlite_" or match "_cf_%" are left out. All columns come from
/// one query; only when that query fails are the tables listed and read one
/// by one, leaving out any table whose read fails.
util::Result<std::vector<TableSchema>> introspectD1(const D1Query& query, const std::string& sourceBinding);

/// The child `wrangler d1 execute <databaseName> --local --command <sql>
/// --json`, run in projectRoot with nothing on its input, its standard output
/// captured and its standard error discarded.
util::Invocation d1ExecuteInvocation(const std::string& databaseName, const std::string& projectRoot,
                                     const std::string& sql);

/// The tables of the local development copy of D1 database databaseName, read
/// by wrangler in projectRoot (which must hold a wrangler.toml declaring it).
/// Every table carries sourceBinding.
util::Result<std::vector<TableSchema>> IntrospectD1Local(const std::string& databaseName,
                                                         const std::string& projectRoot,
                                                         const std::string& sourceBinding);

/// The base tables of schema public in the Postgres database of
/// connectionString (which must hold no "$"), each with its columns in
/// position order. A table whose column query fails is left out.
util::Result<std::vector<TableSchema>> IntrospectPostgres(const std::string& connectionString,
                                                          const std::string& sourceBinding);

}  // namespace db
