/*
 * Tests the SQLite-backed symbol store on its own. Opening creates the state folder and the
 * schema. AddSymbol returns increasing row ids that survive a reopen. SearchSymbols matches a LIKE
 * pattern against name or kind and orders the results by name. Batches commit on EndBatch or on
 * Close, and open failures name the step that failed. Each test opens a store with NewStore on a
 * TempDir and reads schema facts straight from the database file with queryColumn.
 */
#include "index/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "index_test_util.hpp"
#include "support/e2e.hpp"

namespace {

using indextest::queryColumn;
using testsupport::TempDir;

std::vector<std::string> names(const std::vector<codeindex::Symbol>& symbols) {
    std::vector<std::string> out;
    for (const auto& s : symbols) out.push_back(s.Name);
    return out;
}

TEST(StoreTest, OpenCreatesStateDirectoryAndSchema) {
    TempDir dir;
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store) << store.error().message();

    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/.oakhollow").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(dir.exists(".oakhollow/pkg.db"));

    // An empty query on a new store returns an empty list, not an error.
    auto found = (*store)->SearchSymbols("");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());

    const std::string db = dir.path() + "/.oakhollow/pkg.db";
    // Names starting with "sqlite_" are filtered out, leaving the two indexes and three tables the
    // schema creates.
    EXPECT_EQ(queryColumn(db,
                          "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                          "'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"idx_symbols_file_path", "idx_symbols_name", "indexed_files", "relationships",
                                        "symbols"}));
    EXPECT_EQ(queryColumn(db, "SELECT name FROM pragma_table_info('symbols') ORDER BY cid"),
              (std::vector<std::string>{"id", "name", "kind", "file_path", "line_start", "line_end", "content",
                                        "created_at"}));
    EXPECT_EQ(queryColumn(db, "SELECT name FROM pragma_table_info('relationships') ORDER BY cid"),
              (std::vector<std::string>{"id", "source_id", "target_id", "type"}));
    // Both ends of a relationship reference the symbols table.
    EXPECT_EQ(queryColumn(db,
                          "SELECT \"table\" || '.' || \"from\" FROM pragma_foreign_key_list('relationships') "
                          "ORDER BY \"from\""),
              (std::vector<std::string>{"symbols.source_id", "symbols.target_id"}));
}

TEST(StoreTest, AddSymbolReturnsRowIdsAndReopenKeepsRows) {
    TempDir dir;
    {
        auto store = codeindex::NewStore(dir.path());
        ASSERT_TRUE(store);
        auto first = (*store)->AddSymbol("Alpha", "function_declaration", "/p/a.go", "", 0, 3);
        auto second = (*store)->AddSymbol("beta", "class_declaration", "/p/b.ts", "body", 4, 9);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        // Ids start at 1 and follow insertion order. After a reopen, the next insert continues at
        // 3.
        EXPECT_EQ(*first, 1);
        EXPECT_EQ(*second, 2);
        EXPECT_TRUE((*store)->Close());
    }
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    auto found = (*store)->SearchSymbols("");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    const codeindex::Symbol& b = (*found)[1];
    EXPECT_EQ(b.ID, 2);
    EXPECT_EQ(b.Name, "beta");
    EXPECT_EQ(b.Kind, "class_declaration");
    EXPECT_EQ(b.FilePath, "/p/b.ts");
    EXPECT_EQ(b.LineStart, 4);
    EXPECT_EQ(b.LineEnd, 9);
    EXPECT_EQ(b.Content, "") << "a search never fills Content";
    auto third = (*store)->AddSymbol("gamma", "type_declaration", "/p/c.go", "", 1, 1);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, 3);
}

TEST(StoreTest, SearchMatchesNameOrKindOrderedByName) {
    TempDir dir;
    auto opened = codeindex::NewStore(dir.path());
    ASSERT_TRUE(opened);
    codeindex::Store& store = **opened;
    ASSERT_TRUE(store.AddSymbol("zeta", "function_declaration", "/p/z.go", "", 0, 0));
    ASSERT_TRUE(store.AddSymbol("Handler", "type_declaration", "/p/h.go", "", 1, 2));
    ASSERT_TRUE(store.AddSymbol("alpha", "interface_declaration", "/p/a.ts", "", 3, 4));
    ASSERT_TRUE(store.AddSymbol("handle_it", "method_declaration", "/p/h.go", "", 5, 6));
    ASSERT_TRUE(store.AddSymbol("alpha", "class_declaration", "/p/b.ts", "", 7, 8));

    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // Ordering is by byte value, so "Handler" with a capital H comes before the lowercase names,
    // and both "alpha" rows are returned.
    const Case cases[] = {
        {"", {"Handler", "alpha", "alpha", "handle_it", "zeta"}},             // empty query: everything
        {"declaration", {"Handler", "alpha", "alpha", "handle_it", "zeta"}},  // through the kind column
        {"HANDLE", {"Handler", "handle_it"}},                                 // ASCII case folded
        {"type_", {"Handler"}},                                               // "_" is a LIKE wildcard...
        {"e_i", {"handle_it"}},                                               // ...matching any one character
        {"interface", {"alpha"}},
        {"lp%a", {"alpha", "alpha"}},  // "%" is a LIKE wildcard too
        {"nothing-like-this", {}},
    };
    for (const auto& c : cases) {
        auto found = store.SearchSymbols(c.query);
        ASSERT_TRUE(found) << c.query;
        EXPECT_EQ(names(*found), c.expected) << "query " << c.query;
    }
}

TEST(StoreTest, BatchedInsertsAreCommittedOnEndAndOnClose) {
    TempDir dir;
    const std::string db = dir.path() + "/.oakhollow/pkg.db";
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->BeginBatch());
    ASSERT_TRUE((*store)->AddSymbol("one", "function_declaration", "/p/a.go", "", 0, 0));
    ASSERT_TRUE((*store)->EndBatch());
    // After EndBatch the row is visible to a separate connection straight away.
    EXPECT_EQ(queryColumn(db, "SELECT name FROM symbols"), (std::vector<std::string>{"one"}));

    ASSERT_TRUE((*store)->BeginBatch());
    ASSERT_TRUE((*store)->AddSymbol("two", "function_declaration", "/p/a.go", "", 1, 1));
    ASSERT_TRUE((*store)->Close());
    EXPECT_EQ(queryColumn(db, "SELECT name FROM symbols ORDER BY id"), (std::vector<std::string>{"one", "two"}));
    // Once the store is closed, further inserts fail.
    EXPECT_FALSE((*store)->AddSymbol("three", "function_declaration", "/p/a.go", "", 2, 2));
}

TEST(StoreTest, OpenFailuresSayWhichStepFailed) {
    TempDir dir;
    // A plain file sits where the state folder should be, so creating the folder fails.
    dir.write("blocked/.oakhollow", "a file where the directory should be");
    auto blocked = codeindex::NewStore(dir.path() + "/blocked");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message().rfind("failed to create .oakhollow directory: ", 0), 0u)
        << blocked.error().message();

    // A file of 4096 'x' bytes sits where the database should be. The error is reported by the
    // schema step, with SQLite's own text.
    dir.write("notdb/.oakhollow/pkg.db", std::string(4096, 'x'));
    auto notDb = codeindex::NewStore(dir.path() + "/notdb");
    ASSERT_FALSE(notDb);
    EXPECT_EQ(notDb.error().message(), "failed to initialize schema: file is not a database");
}

}  // namespace
