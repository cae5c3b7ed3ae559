// What the indexer stores for each kind of top-level declaration, on real
// tree-sitter parses of small Go, TypeScript and TSX sources.
#include "index/symbols.hpp"

#include <gtest/gtest.h>

#include "index/indexer.hpp"
#include "index/store.hpp"
#include "index_test_util.hpp"
#include "support/e2e.hpp"

namespace {

using indextest::Row;
using testsupport::TempDir;

// Expected fields of one row. The test fills in the file path, and content is always expected
// empty.
struct Stored {
    std::string name;
    std::string kind;
    std::int64_t lineStart;
    std::int64_t lineEnd;
};

// One source file and the rows it should yield, in insertion order.
struct DeclarationCase {
    const char* label;
    const char* fileName;
    const char* source;
    std::vector<Stored> expected;
};

// Makes gtest print a case by its label rather than by its fields.
void PrintTo(const DeclarationCase& c, std::ostream* os) {
    *os << c.label;
}

class DeclarationTest : public ::testing::TestWithParam<DeclarationCase> {};

TEST_P(DeclarationTest, StoresTopLevelDeclarations) {
    const DeclarationCase& c = GetParam();
    TempDir dir;
    dir.write(c.fileName, c.source);
    const std::string path = dir.path() + "/" + c.fileName;
    {
        // The inner scope ends the store's lifetime before the database file is read below.
        auto store = codeindex::NewStore(dir.path());
        ASSERT_TRUE(store) << store.error().message();
        codeindex::Indexer indexer(**store);
        // Indexes a single path directly, with no directory walk.
        auto indexed = indexer.IndexFile(path);
        ASSERT_TRUE(indexed) << indexed.error().message();
        EXPECT_EQ(indexer.symbolsStored(), c.expected.size());
    }
    std::vector<Row> expected;
    // Every stored declaration is expected to have empty content.
    for (const auto& s : c.expected) expected.push_back({s.name, s.kind, path, s.lineStart, s.lineEnd, ""});
    EXPECT_EQ(indextest::readRows(dir.path() + "/.oakhollow/pkg.db"), expected);
}

// Line numbers are zero-based and lineEnd is the line of the closing brace, so "func main()
// {\n}\n" gives rows 0 to 1.
const DeclarationCase kDeclarations[] = {
    {"go_function_on_first_line", "main.go", "func main() {\n}\n", {{"main", "function_declaration", 0, 1}}},
    {"go_function_after_package",
     "a.go",
     "package a\n\nfunc Hello(name string) string {\n\treturn name\n}\n",
     {{"Hello", "function_declaration", 2, 4}}},
    {"go_method",
     "s.go",
     "package s\n\nfunc (s *Server) Start() error { return nil }\n",
     {{"Start", "method_declaration", 2, 2}}},
    // The names of a Go type declaration sit one level deeper, in its type_spec.
    {"go_type_is_anonymous",
     "t.go",
     "package t\n\ntype Server struct {\n\tport int\n}\n",
     {{"anonymous", "type_declaration", 2, 4}}},
    {"go_grouped_types_one_row",
     "g.go",
     "package g\n\ntype (\n\tA int\n\tB string\n)\n",
     {{"anonymous", "type_declaration", 2, 5}}},
    {"go_vars_consts_and_nested_not_stored",
     "v.go",
     "package v\n\nvar X = 1\nconst Y = 2\n\nfunc outer() {\n\tinner := func() {}\n\t_ = inner\n}\n",
     {{"outer", "function_declaration", 5, 8}}},
    {"ts_function_class_interface_alias",
     "m.ts",
     "function f() {}\nclass A {\n  m() {}\n}\ninterface I { x: number }\ntype T = string;\n",
     {{"f", "function_declaration", 0, 0},
      {"A", "class_declaration", 1, 3},
      {"I", "interface_declaration", 4, 4},
      {"T", "type_alias_declaration", 5, 5}}},
    {"ts_exported_function_and_class",
     "e.ts",
     "export function f() {}\nexport class B {}\nexport default function named() {}\n",
     {{"f", "function_declaration", 0, 0}, {"B", "class_declaration", 1, 1}, {"named", "function_declaration", 2, 2}}},
    // Other exported declarations, anonymous default exports (expressions in
    // this grammar), abstract classes and ambient declarations are not stored.
    {"ts_not_stored",
     "n.ts",
     "export interface J {}\nexport type U = number;\nexport const x = 1;\nexport default function () {}\n"
     "export default class {}\nabstract class Q {}\ndeclare function df(): void;\nconst g = () => 1;\n",
     {}},
    {"tsx_components",
     "App.tsx",
     "import React from 'react';\n\nexport default function Page() {\n  return <p>hi</p>;\n}\n"
     "function Item() { return <li/>; }\n",
     {{"Page", "function_declaration", 2, 4}, {"Item", "function_declaration", 5, 5}}},
    {"source_with_syntax_errors_still_indexed",
     "broken.ts",
     "function ok() {}\nfunction (\n",
     {{"ok", "function_declaration", 0, 0}}},
};

// The label names each instance, so a failure reads like
// Sources/DeclarationTest.StoresTopLevelDeclarations/go_method.
INSTANTIATE_TEST_SUITE_P(Sources, DeclarationTest, ::testing::ValuesIn(kDeclarations),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(ExtractNameTest, EmptyWhenNothingNamesTheNode) {
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_go()));
    const std::string source = "package p\n\ntype X int\n";
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
    TSNode root = ts_tree_root_node(tree);
    // Named child 0 is the package clause, so child 1 is the type declaration.
    TSNode typeDecl = ts_node_named_child(root, 1);
    EXPECT_STREQ(ts_node_type(typeDecl), "type_declaration");
    // A type_declaration has no name field of its own, so the result is empty. The declaration
    // cases above store such rows as "anonymous".
    EXPECT_EQ(codeindex::extractName(typeDecl, source), "");
    // One level deeper the type_spec has its name field.
    EXPECT_EQ(codeindex::extractName(ts_node_named_child(typeDecl, 0), source), "X");
    // The tree is deleted before the parser that produced it, and no node is used after this
    // point.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
}

}  // namespace
