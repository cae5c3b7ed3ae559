#pragma once
// Extraction of top-level declarations from a parsed source file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace codeindex {

class Store;

/// The declared name of node: its "name" field, else its "value" field, else
/// its first direct child that is an identifier of some kind; empty text
/// when there is none.
std::string extractName(TSNode node, std::string_view source);

/// One top-level declaration found in a parsed file, ready to be stored.
struct Declaration {
    std::string Name;
    const char* Kind = "";  ///< the grammar's node type name, static for the program's life
    std::int64_t LineStart = 0;
    std::int64_t LineEnd = 0;
};

/// Every top-level declaration under root, in source order: functions,
/// classes, types, methods, interfaces, type aliases (named "anonymous" when
/// they have no name), and exported functions and classes (named "default"
/// when they have none). Nested declarations are not looked at. Needs no
/// store, so files can be parsed on several threads.
std::vector<Declaration> collectDeclarations(TSNode root, std::string_view source);

/// Stores every top-level declaration under root (functions, classes, types,
/// methods, interfaces, type aliases, and exported functions and classes).
/// Nested declarations are not looked at. A failed insert loses that one
/// symbol; the rest are still stored. Returns how many were stored.
std::size_t extractSymbols(Store& store, TSNode root, const std::string& filePath, std::string_view source);

}  // namespace codeindex
