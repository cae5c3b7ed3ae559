#include "index/indexer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "index/store.hpp"
#include "index_test_util.hpp"
#include "support/e2e.hpp"
#include "support/scoped_env.hpp"

namespace {

using indextest::readRows;
using testsupport::TempDir;

std::vector<std::string> paths(const std::vector<indextest::Row>& rows, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.filePath.substr(root.size() + 1) + ":" + r.name);
    return out;
}

TEST(GetLanguageTest, ChoosesGrammarByExtension) {
    struct Case {
        const char* path;
        codeindex::Language expected;
    };
    const Case cases[] = {
        {"/p/main.go", codeindex::Language::Go},      {"/p/a.ts", codeindex::Language::TypeScript},
        {"/p/types.d.ts", codeindex::Language::None}, {"/p/App.tsx", codeindex::Language::TSX},
        {"/p/README.md", codeindex::Language::None},  {"/p/Main.GO", codeindex::Language::None},
        {"/p/Makefile", codeindex::Language::None},   {"/p.go/Makefile", codeindex::Language::None},
        {"/p/.ts", codeindex::Language::TypeScript},  {"/p/x.js", codeindex::Language::None},
    };
    for (const auto& c : cases) EXPECT_EQ(codeindex::getLanguage(c.path), c.expected) << c.path;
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
        auto store = codeindex::NewStore(dir.path());
        EXPECT_TRUE(store);
        codeindex::Indexer indexer(**store);
        auto indexed = indexer.IndexProject(dir.path());
        EXPECT_TRUE(indexed) << indexed.error().message();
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
    auto store = codeindex::NewStore(dir.path());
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
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    const std::string prefix = "failed to read file " + dir.path() + "/am.ts: ";
    EXPECT_EQ(indexed.error().message().rfind(prefix, 0), 0u) << indexed.error().message();
    // The row inserted before the failure is committed and visible to others.
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()), (std::vector<std::string>{"a.go:FromA"}));
}

TEST(IndexProjectErrorTest, MissingRootIsAWalkError) {
    TempDir dir;
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path() + "/gone");
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), "lstat " + dir.path() + "/gone: no such file or directory");
}

TEST(IndexFileTest, UnknownLanguageIsNotRead) {
    TempDir dir;
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    EXPECT_TRUE(indexer.IndexFile(dir.path() + "/missing.md"));
    auto missing = indexer.IndexFile(dir.path() + "/missing.go");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("failed to read file " + dir.path() + "/missing.go: ", 0), 0u);
}

// A project of many small files across folders, so several parsers are busy
// at once: f000.ts .. f<n-1>.ts spread over three folders, two declarations
// each. Returns the expected rows in walk order.
std::vector<std::string> writeManyFiles(const TempDir& dir, int n) {
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%03d.ts", i % 3, i);
        const std::string fn = "fn" + std::to_string(i);
        dir.write(name, "export function " + fn + "() {}\nclass C" + std::to_string(i) + " {}\n");
    }
    for (int folder = 0; folder < 3; ++folder) {
        for (int i = folder; i < n; i += 3) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d/f%03d.ts", folder, i);
            expected.push_back(std::string(name) + ":fn" + std::to_string(i));
            expected.push_back(std::string(name) + ":C" + std::to_string(i));
        }
    }
    return expected;
}

TEST(IndexProjectParallelTest, RowsComeOutInWalkOrder) {
    TempDir dir;
    auto expected = writeManyFiles(dir, 150);
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    ASSERT_TRUE(indexer.IndexProject(dir.path()));
    ASSERT_TRUE((*store)->Close());
    EXPECT_EQ(indexer.symbolsStored(), expected.size());
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()), expected);
}

TEST(IndexProjectParallelTest, TheFirstFailingFileInWalkOrderEndsTheRun) {
    TempDir dir;
    auto expected = writeManyFiles(dir, 90);
    // d1/f040.ts is replaced by a link to a folder: reading it fails. Every
    // file before it in walk order is stored, nothing after it.
    ::unlink((dir.path() + "/d1/f040.ts").c_str());
    ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "/d1/f040.ts").c_str()), 0);
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(),
              "failed to read file " + dir.path() + "/d1/f040.ts: read " + dir.path() + "/d1/f040.ts: is a directory");
    ASSERT_TRUE((*store)->Close());
    auto cut = std::find(expected.begin(), expected.end(), "d1/f040.ts:fn40");
    ASSERT_NE(cut, expected.end());
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              std::vector<std::string>(expected.begin(), cut));
}

TEST(IndexProjectParallelTest, TwoRunsAtOnceStoreEveryRowTwice) {
    TempDir dir;
    auto expected = writeManyFiles(dir, 120);
    util::Result<void> results[2];
    std::thread runs[2];
    for (int r = 0; r < 2; ++r) {
        runs[r] = std::thread([&, r] {
            auto store = codeindex::NewStore(dir.path());
            if (!store) {
                results[r] = util::fail(store.error());
                return;
            }
            codeindex::Indexer indexer(**store);
            results[r] = indexer.IndexProject(dir.path());
            if (results[r]) results[r] = (*store)->Close();
        });
    }
    for (auto& t : runs) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(readRows(dir.path() + "/.oakhollow/pkg.db").size(), 2 * expected.size());
}

TEST(IndexProjectParallelTest, ALockHeldTooLongIsAnErrorNotAnEmptySuccess) {
    TempDir dir;
    writeManyFiles(dir, 6);
    auto holder = codeindex::NewStore(dir.path());
    ASSERT_TRUE(holder);
    ASSERT_TRUE((*holder)->BeginBatch());  // another run writing

    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    (*store)->SetLockTimeout(200);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), "failed to store symbols: database is locked");
    EXPECT_EQ(indexer.symbolsStored(), 0u);
    ASSERT_TRUE((*holder)->EndBatch());
}

TEST(IndexProjectSkipTest, FifosAndOversizedSourcesAreSkipped) {
    TempDir dir;
    dir.write("a.ts", "function small() {}\n");
    dir.write("big.ts", "function big() {}\n" + std::string(200, '/') + "\n");
    dir.write("z.go", "package z\nfunc Last() {}\n");
    // Nobody ever writes into this pipe: reading it would wait forever.
    ASSERT_EQ(::mkfifo((dir.path() + "/pipe.ts").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir.path() + "/pipe.ts").c_str(), (dir.path() + "/via-link.ts").c_str()), 0);

    testsupport::ScopedEnv limit("OAKHOLLOW_INDEX_MAX_FILE_BYTES", "100");
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    testing::internal::CaptureStdout();
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(indexed) << indexed.error().message();
    ASSERT_TRUE((*store)->Close());
    EXPECT_EQ(out, "\u26a0\ufe0f  skipped " + dir.path() +
                       "/big.ts: 219 bytes is over the 100-byte limit (set OAKHOLLOW_INDEX_MAX_FILE_BYTES to change "
                       "it)\n");
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              (std::vector<std::string>{"a.ts:small", "z.go:Last"}));
}

TEST(IndexProjectSkipTest, TheDefaultLimitIsTenMebibytes) {
    testsupport::ScopedEnv unset("OAKHOLLOW_INDEX_MAX_FILE_BYTES", nullptr);
    TempDir dir;
    std::string big = "function big() {}\n";
    big.resize(10 * 1024 * 1024 + 1, '\n');
    dir.write("big.ts", big);
    dir.write("edge.ts", "function edge() {}\n" + std::string(10 * 1024 * 1024 - 19, '\n'));
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    testing::internal::CaptureStdout();
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(indexed);
    ASSERT_TRUE((*store)->Close());
    EXPECT_NE(out.find("big.ts: 10485761 bytes is over the 10485760-byte limit"), std::string::npos) << out;
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              (std::vector<std::string>{"edge.ts:edge"}));
}

}  // namespace
