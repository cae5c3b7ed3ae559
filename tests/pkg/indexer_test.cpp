#include "pkg/indexer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "pkg/mapper.hpp"
#include "pkg/store.hpp"
#include "pkg_test_util.hpp"
#include "support/e2e.hpp"

namespace {

using pkgtest::readRows;
using testsupport::TempDir;

std::vector<std::string> paths(const std::vector<pkgtest::Row>& rows, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.filePath.substr(root.size() + 1) + ":" + r.name);
    return out;
}

TEST(GetLanguageTest, ChoosesGrammarByExtension) {
    struct Case {
        const char* path;
        pkg::Language expected;
    };
    const Case cases[] = {
        {"/p/main.go", pkg::Language::Go},      {"/p/a.ts", pkg::Language::TypeScript},
        {"/p/types.d.ts", pkg::Language::None}, {"/p/App.tsx", pkg::Language::TSX},
        {"/p/README.md", pkg::Language::None},  {"/p/Main.GO", pkg::Language::None},
        {"/p/Makefile", pkg::Language::None},   {"/p.go/Makefile", pkg::Language::None},
        {"/p/.ts", pkg::Language::TypeScript},  {"/p/x.js", pkg::Language::None},
    };
    for (const auto& c : cases) EXPECT_EQ(pkg::getLanguage(c.path), c.expected) << c.path;
}

class IndexProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("b.ts", "export function fromB() {}\n");
        dir.write("a.go", "package a\nfunc FromA() {}\n");
        dir.write("types.d.ts", "declare function notMe(): void;\nfunction alsoNotMe() {}\n");
        dir.write("README.md", "function notCode() {}\n");
        dir.write("web/App.tsx", "export default function App() { return <div/>; }\n");
        dir.write("web/node_modules/lib/index.ts", "function hidden() {}\n");
        dir.write("node_modules/x.ts", "function hidden() {}\n");
        dir.write(".git/hooks/h.go", "package h\nfunc Hidden() {}\n");
        dir.write(".oakhollow/gen.go", "package g\nfunc Hidden() {}\n");
        dir.write("deep/a/.git/x.ts", "function hidden() {}\n");
        dir.write("outside/far.ts", "function viaLink() {}\n");
        // A link to a directory is a file entry of the walk: not entered.
        ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (dir.path() + "/zlink").c_str()), 0);
    }

    std::vector<std::string> indexOnce() {
        auto store = pkg::NewStore(dir.path());
        EXPECT_TRUE(store);
        pkg::Indexer indexer(**store);
        auto indexed = indexer.IndexProject(dir.path());
        EXPECT_TRUE(indexed) << indexed.error().message();
        EXPECT_TRUE(pkg::Mapper(**store).MapRelationships());
        EXPECT_TRUE((*store)->Close());
        return paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path());
    }

    TempDir dir;
};

TEST_F(IndexProjectTest, WalksInLexicalOrderAndSkipsStateAndDependencyFolders) {
    const std::vector<std::string> once = {"a.go:FromA", "b.ts:fromB", "outside/far.ts:viaLink", "web/App.tsx:App"};
    EXPECT_EQ(indexOnce(), once);
}

TEST_F(IndexProjectTest, SecondRunAppendsEveryRowAgain) {
    indexOnce();
    auto twice = indexOnce();
    ASSERT_EQ(twice.size(), 8u);
    auto store = pkg::NewStore(dir.path());
    ASSERT_TRUE(store);
    auto found = (*store)->SearchSymbols("from");
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& s : *found) names.push_back(s.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"FromA", "FromA", "fromB", "fromB"}));
}

TEST_F(IndexProjectTest, FirstFailureStopsTheRunAndKeepsEarlierRows) {
    // Sorted between a.go and b.ts; reading a directory fails.
    ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (dir.path() + "/am.ts").c_str()), 0);
    auto store = pkg::NewStore(dir.path());
    ASSERT_TRUE(store);
    pkg::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    const std::string prefix = "failed to read file " + dir.path() + "/am.ts: ";
    EXPECT_EQ(indexed.error().message().rfind(prefix, 0), 0u) << indexed.error().message();
    // The row inserted before the failure is committed and visible to others.
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()), (std::vector<std::string>{"a.go:FromA"}));
}

TEST(IndexProjectErrorTest, MissingRootIsAWalkError) {
    TempDir dir;
    auto store = pkg::NewStore(dir.path());
    ASSERT_TRUE(store);
    pkg::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path() + "/gone");
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), "lstat " + dir.path() + "/gone: no such file or directory");
}

TEST(IndexFileTest, UnknownLanguageIsNotRead) {
    TempDir dir;
    auto store = pkg::NewStore(dir.path());
    ASSERT_TRUE(store);
    pkg::Indexer indexer(**store);
    EXPECT_TRUE(indexer.IndexFile(dir.path() + "/missing.md"));
    auto missing = indexer.IndexFile(dir.path() + "/missing.go");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("failed to read file " + dir.path() + "/missing.go: ", 0), 0u);
}

}  // namespace
