/*
 * Finds the top-level declarations of a tree-sitter syntax tree and turns them into Declaration
 * records or store rows. collectDeclarations looks at the root's direct children and goes one
 * level into export statements. Each accepted node gets its name from extractName, and its
 * zero-based start and end rows come from tree-sitter points. extractSymbols passes each record to
 * Store::AddSymbol with empty content and counts the inserts that succeed.
 */
#include "index/symbols.hpp"

#include <cstring>

#include "index/store.hpp"

namespace codeindex {

namespace {

// Node types are compared as exact strings, so a name must match the grammar's type spelling.
bool isOneOf(const char* type, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::strcmp(type, name) == 0) return true;
    }
    return false;
}

TSNode fieldChild(TSNode node, const char* field) {
    return ts_node_child_by_field_name(node, field, static_cast<uint32_t>(std::strlen(field)));
}

void addDeclaration(std::vector<Declaration>& out, TSNode node, std::string_view source, const char* fallbackName) {
    std::string name = extractName(node, source);
    // fallbackName is used only when no name field, value field or identifier child gives any
    // text.
    if (name.empty()) name = fallbackName;
    // The rows are tree-sitter's zero-based rows, so a declaration on the first line has LineStart
    // 0. The type string is stored as a pointer, not copied.
    out.push_back({std::move(name), ts_node_type(node), static_cast<std::int64_t>(ts_node_start_point(node).row),
                   static_cast<std::int64_t>(ts_node_end_point(node).row)});
}

/// Visits the direct children of a node in order. A cursor walks siblings in
/// constant time each, where indexed access restarts from the first child.
template <typename Visit>
void forEachChild(TSNode node, Visit&& visit) {
    // The guard deletes the cursor on every return path, including an early stop requested by
    // visit.
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    struct CursorGuard {
        TSTreeCursor* cursor;
        ~CursorGuard() { ts_tree_cursor_delete(cursor); }
    } guard{&cursor};
    if (!ts_tree_cursor_goto_first_child(&cursor)) return;
    do {
        // The visitor returns false to stop the walk at the current child.
        if (!visit(ts_tree_cursor_current_node(&cursor))) return;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
}

}  // namespace

std::string extractName(TSNode node, std::string_view source) {
    TSNode chosen = fieldChild(node, "name");
    if (ts_node_is_null(chosen)) chosen = fieldChild(node, "value");
    if (ts_node_is_null(chosen)) {
        forEachChild(node, [&](TSNode child) {
            if (isOneOf(ts_node_type(child),
                        {"identifier", "type_identifier", "field_identifier", "property_identifier"})) {
                chosen = child;
                return false;
            }
            return true;
        });
    }
    if (ts_node_is_null(chosen)) return {};
    std::size_t start = ts_node_start_byte(chosen);
    std::size_t end = ts_node_end_byte(chosen);
    // Checks the byte range against source, so a tree built from other text than source gives an
    // empty name instead of reading past its end.
    if (start > end || end > source.size()) return {};
    return std::string(source.substr(start, end - start));
}

std::vector<Declaration> collectDeclarations(TSNode root, std::string_view source) {
    std::vector<Declaration> found;
    forEachChild(root, [&](TSNode child) {
        const char* type = ts_node_type(child);
        if (isOneOf(type, {"function_declaration", "class_declaration", "type_declaration", "method_declaration",
                           "interface_declaration", "type_alias_declaration"})) {
            addDeclaration(found, child, source, "anonymous");
        } else if (isOneOf(type, {"export_statement", "export_default_declaration"})) {
            // Only function and class declarations directly under an export are taken; other
            // exported forms are skipped.
            forEachChild(child, [&](TSNode declaration) {
                if (isOneOf(ts_node_type(declaration), {"function_declaration", "class_declaration"})) {
                    addDeclaration(found, declaration, source, "default");
                }
                return true;
            });
        }
        return true;
    });
    return found;
}

std::size_t extractSymbols(Store& store, TSNode root, const std::string& filePath, std::string_view source) {
    std::size_t stored = 0;
    for (const Declaration& d : collectDeclarations(root, source)) {
        // A Result converts to false on failure, so a failed insert adds 0 to the count and the
        // loop goes on with the next declaration.
        stored += static_cast<bool>(store.AddSymbol(d.Name, d.Kind, filePath, "", d.LineStart, d.LineEnd));
    }
    return stored;
}

}  // namespace codeindex
