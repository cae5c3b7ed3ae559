#pragma once
// Rendering the project's TypeScript types: per table a row interface (what
// the driver returns) and insert and update interfaces (what it sends), one
// interface per platform collection, the custom API map, the ProjectSchema
// that ties them together, and the Env types of the project's workers
// (db/env_types). Output depends only on the input, so regenerating an
// unchanged project gives the same bytes.

#include <string>
#include <vector>

#include "db/introspect.hpp"
#include "platform/client.hpp"
#include "util/result.hpp"

namespace db {

/// Splits s at every "_" and "-" (empty words dropped), upper-cases the first
/// character of each word and lower-cases the rest, and joins the words:
/// user_profiles gives UserProfiles, DB gives Db. Only ASCII letters change
/// case; other bytes are kept as they are.
std::string toPascalCase(const std::string& s);

/// True when name can stand unquoted as a TypeScript property name: an ASCII
/// letter, "_" or "$" followed by letters, digits, "_" or "$".
bool isTypeScriptIdentifier(const std::string& name);

/// The interface name of a table's rows; its insert and update interfaces
/// are that name followed by "Insert" and "Update". The name depends on the
/// table alone, so adding, dropping or renaming one table never moves
/// another's name:
///  - the binding in PascalCase ("DB" Db, "ANALYTICS_DB" AnalyticsDb), then
///    the schema (when not the main one) and the table by the same rule:
///  - a snake_case name (lower-case letters and digits, words joined by
///    single "_") gives its words in PascalCase, a word that starts with a
///    digit kept behind its "_": users Users, order_items OrderItems,
///    sales_2024 Sales_2024;
///  - any other name gives "_" and its exact spelling, where every byte
///    that cannot stand in an identifier is "$" and two hex digits:
///    fooBar _fooBar, "Foo Bar" _Foo$20Bar, Order-Items _Order$2DItems;
///  - a name that would end in "Insert", "Update" or "Row", or be one of
///    the file's own type names, gets "Row" added: items_insert in DB is
///    DbItemsInsertRow, so DbItemsInsert stays the insert type of items.
/// Each step can be read back, so two tables get one name only when the
/// binding, schema and table parts run into each other (binding PG_USERS
/// with table x, binding PG with table users_x); checkTableInterfaceNames
/// refuses that.
std::string tableInterfaceName(const TableSchema& table);

/// Fails, naming both, when two tables get one interface name, or a
/// table's name is one of reserved.
util::Result<void> checkTableInterfaceNames(const std::vector<TableSchema>& tables,
                                            const std::vector<std::string>& reserved);

/// The Env types of the project's workers (see GenerateEnvTypes) and the
/// type names they define.
struct EnvTypes {
    std::string text;
    std::vector<std::string> names;
};

/// The type names the file defines besides the tables': its own, the
/// collections' and the workers' Env types.
std::vector<std::string> reservedTypeNames(const platform::ProjectMetadata* metadata, const EnvTypes* env);

/// The whole types file for tables (rendered sorted by binding, then name;
/// their names must have passed checkTableInterfaceNames) and, when given,
/// the platform's collections and hooks and the project's Env types. Table
/// and column names that are not identifiers are written as quoted property
/// names. With env the file references the workers types package, whose
/// globals the binding types are.
std::string GenerateTypeScript(const std::vector<TableSchema>& tables, const platform::ProjectMetadata* metadata,
                               const EnvTypes* env = nullptr);

}  // namespace db
