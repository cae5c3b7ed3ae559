/*
 * Exercises the indexer end to end on real temporary projects. It covers the choice of language by
 * extension, the directory walk with its skip and ignore rules, incremental re-runs that reuse
 * unchanged files, row order and failure handling when several files are parsed at once, and
 * per-file skips for pipes, oversized or non-text sources and links that leave the project. Each
 * test writes files into a TempDir, runs an Indexer over a Store opened on that folder, and reads
 * the resulting database with the independent helpers. Rows are reduced to "relative/path:name"
 * strings. Several tests capture stdout to check the exact skip notices.
 */
#include "index/indexer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "index/store.hpp"
#include "index_test_util.hpp"
#include "support/e2e.hpp"
#include "support/scoped_env.hpp"

namespace {

using indextest::readRows;
using testsupport::TempDir;

// Drops the root and the slash after it from each stored absolute path, so a row for
// "<root>/web/App.tsx" named App becomes "web/App.tsx:App". Every row is assumed to lie under
// root.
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
    // Only the exact lowercase suffix counts. Declaration files (.d.ts) and .js are excluded,
    // "Main.GO" is not Go, a bare ".ts" still counts, and a ".go" in a folder name does not make
    // "Makefile" a Go file.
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
        // The fixture mixes six indexable files (a.go, b.ts, web/App.tsx, web/keep.gen.ts,
        // web/sub/local.ts and outside/far.ts) with files that each skip rule must drop:
        // unsupported extensions, vendored or state folders at any depth, and paths matched by the
        // root or nested ignore files.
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
        dir.write(".wrangler/tmp/bundle-Ab12/middleware.ts", "function hidden() {}\n");
        dir.write("dist/index.ts", "function hidden() {}\n");
        dir.write(".gitignore", "# generated\ngenerated/\n*.gen.ts\n!keep.gen.ts\n");
        dir.write("generated/api.ts", "function hidden() {}\n");
        dir.write("web/x.gen.ts", "function hidden() {}\n");
        dir.write("web/keep.gen.ts", "function kept() {}\n");
        // The pattern is anchored to web/, so it hides web/local.ts but not web/sub/local.ts.
        dir.write("web/.gitignore", "/local.ts\n");
        dir.write("web/local.ts", "function hidden() {}\n");
        dir.write("web/sub/local.ts", "function nested() {}\n");
        dir.write("outside/far.ts", "function viaLink() {}\n");
        // A link to a directory is a file entry of the walk: not entered.
        ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (dir.path() + "/zlink").c_str()), 0);
    }

    // Opens a fresh store on every call and runs one full index. It closes the store so all rows
    // are committed, then reads the database file directly. The result is sorted so the comparison
    // does not depend on walk order. Stats are copied out only when a pointer is given.
    std::vector<std::string> indexOnce(codeindex::IndexStats* stats = nullptr) {
        auto store = codeindex::NewStore(dir.path());
        EXPECT_TRUE(store);
        codeindex::Indexer indexer(**store);
        auto indexed = indexer.IndexProject(dir.path());
        EXPECT_TRUE(indexed) << indexed.error().message();
        EXPECT_TRUE((*store)->Close());
        if (stats) *stats = indexer.stats();
        // The database lives in the project's state folder, which the walk skips by name.
        return sorted(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()));
    }

    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    TempDir dir;
};

TEST_F(IndexProjectTest, WalksInLexicalOrderAndSkipsGeneratedVendoredAndIgnoredPaths) {
    // Exactly the six indexable files yield rows. zlink links to a folder and yields no row of its
    // own.
    const std::vector<std::string> once = {"a.go:FromA",      "b.ts:fromB",           "outside/far.ts:viaLink",
                                           "web/App.tsx:App", "web/keep.gen.ts:kept", "web/sub/local.ts:nested"};
    EXPECT_EQ(indexOnce(), once);
    // Rows come in walk order.
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              (std::vector<std::string>{"a.go:FromA", "b.ts:fromB", "outside/far.ts:viaLink", "web/App.tsx:App",
                                        "web/keep.gen.ts:kept", "web/sub/local.ts:nested"}));
}

TEST_F(IndexProjectTest, ASecondRunReplacesRowsAndParsesOnlyWhatChanged) {
    codeindex::IndexStats first;
    const auto once = indexOnce(&first);
    // The first run parses all six files that yield rows.
    EXPECT_EQ(first.filesParsed, 6u);
    EXPECT_EQ(first.filesUnchanged, 0u);

    codeindex::IndexStats second;
    // On the second run every file has the same content, so nothing is parsed or stored again, yet
    // all six rows remain.
    EXPECT_EQ(indexOnce(&second), once);
    EXPECT_EQ(second.filesParsed, 0u);
    EXPECT_EQ(second.filesUnchanged, 6u);
    EXPECT_EQ(second.symbolsStored, 0u);

    // A changed file is parsed again, a touched one only re-read, a removed
    // one loses its rows.
    dir.write("b.ts", "export function fromB2() {}\nexport class B {}\n");
    // UTIME_OMIT leaves the access time alone and the modification time is set to one second after
    // the epoch. a.go now looks touched while its bytes are unchanged.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/a.go").c_str(), times, 0), 0);
    ASSERT_EQ(::unlink((dir.path() + "/web/App.tsx").c_str()), 0);
    codeindex::IndexStats third;
    EXPECT_EQ(indexOnce(&third),
              (std::vector<std::string>{"a.go:FromA", "b.ts:B", "b.ts:fromB2", "outside/far.ts:viaLink",
                                        "web/keep.gen.ts:kept", "web/sub/local.ts:nested"}));
    // Only b.ts has new content. a.go is re-read, found identical and counted as unchanged along
    // with far.ts, keep.gen.ts and sub/local.ts, giving 4. The removed App.tsx counts in neither
    // figure.
    EXPECT_EQ(third.filesParsed, 1u);
    EXPECT_EQ(third.filesUnchanged, 4u);

    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    // The search folds case and finds only FromA and fromB2. This shows the old fromB row was
    // deleted, not kept beside the new one.
    auto found = (*store)->SearchSymbols("from");
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& s : *found) names.push_back(s.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"FromA", "fromB2"}));
}

TEST_F(IndexProjectTest, RowsOfAnOlderRunWithoutStampsAreReplaced) {
    {
        // The rows are written straight through AddSymbol, outside any indexing run: a duplicated
        // FromA for a.go, and a row for gone.go, which does not exist. The run must replace them.
        auto store = codeindex::NewStore(dir.path());
        ASSERT_TRUE(store);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE((*store)->AddSymbol("FromA", "function_declaration", dir.path() + "/a.go", "", 1, 1));
        ASSERT_TRUE((*store)->AddSymbol("Gone", "function_declaration", dir.path() + "/gone.go", "", 1, 1));
    }
    // A count of 6 means neither the duplicate FromA nor the gone.go row survived.
    EXPECT_EQ(indexOnce().size(), 6u);
}

TEST_F(IndexProjectTest, FirstFailureStopsTheRunAndKeepsEarlierRows) {
    // Sorted between a.go and b.ts; reading a directory fails.
    ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (dir.path() + "/am.ts").c_str()), 0);
    // The walk reaches a.go first, stores it, and then fails on am.ts before b.ts.
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    const std::string prefix = "failed to read file " + dir.path() + "/am.ts: ";
    // rfind starting at position 0 can only match at the start, so this is a prefix test. The rest
    // of the message is the reader's own error text.
    EXPECT_EQ(indexed.error().message().rfind(prefix, 0), 0u) << indexed.error().message();
    // The row inserted before the failure is committed and visible to others.
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()), (std::vector<std::string>{"a.go:FromA"}));
}

TEST(IndexProjectErrorTest, MissingRootIsAWalkError) {
    TempDir dir;
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    // A root that does not exist fails at the walk's first lstat, with an errno-style message.
    auto indexed = indexer.IndexProject(dir.path() + "/gone");
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), "lstat " + dir.path() + "/gone: no such file or directory");
}

TEST(IndexFileTest, UnknownLanguageIsNotRead) {
    TempDir dir;
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    // A file of unknown language is accepted without being opened, so a missing .md file succeeds
    // while a missing .go file fails to read.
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
        // i % 3 spreads files round-robin: f000 goes to d0, f001 to d1, f002 to d2, f003 to d0
        // again. The %03d format keeps the names sorting by number up to 999.
        std::snprintf(name, sizeof name, "d%d/f%03d.ts", i % 3, i);
        const std::string fn = "fn" + std::to_string(i);
        dir.write(name, "export function " + fn + "() {}\nclass C" + std::to_string(i) + " {}\n");
    }
    // The walk covers d0, then d1, then d2, so the expected order is i = 0, 3, 6 and so on, then
    // 1, 4, 7, then 2, 5, 8. Each file yields its function before its class.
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
    // 150 files with two declarations each give 300 rows.
    EXPECT_EQ(indexer.symbolsStored(), expected.size());
    // The rows are compared without sorting, which checks that parallel parsing still commits rows
    // in walk order.
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()), expected);
}

TEST(IndexProjectParallelTest, TheFirstFailingFileInWalkOrderEndsTheRun) {
    TempDir dir;
    auto expected = writeManyFiles(dir, 90);
    // d1/f040.ts is replaced by a link to a folder: reading it fails. Every
    // file before it in walk order is stored, nothing after it.
    ::unlink((dir.path() + "/d1/f040.ts").c_str());
    // The link points at the project root itself, so reading it fails with "is a directory".
    ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "/d1/f040.ts").c_str()), 0);
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(),
              "failed to read file " + dir.path() + "/d1/f040.ts: read " + dir.path() + "/d1/f040.ts: is a directory");
    ASSERT_TRUE((*store)->Close());
    // With 90 files, d0 holds 30 files (60 rows) and d1 holds f001 to f037 before f040 (13 files,
    // 26 rows). The expected store is therefore the first 86 rows: nothing from f040 onward and
    // nothing from d2.
    auto cut = std::find(expected.begin(), expected.end(), "d1/f040.ts:fn40");
    ASSERT_NE(cut, expected.end());
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              std::vector<std::string>(expected.begin(), cut));
}

TEST(IndexProjectParallelTest, TwoRunsAtOnceLeaveEveryRowOnce) {
    TempDir dir;
    auto expected = writeManyFiles(dir, 120);
    util::Result<void> results[2];
    std::thread runs[2];
    // Each thread opens its own store and indexes the same project at the same moment. Results are
    // kept per thread and checked only after both threads are joined.
    for (int r = 0; r < 2; ++r) {
        runs[r] = std::thread([&, r] {
            auto store = codeindex::NewStore(dir.path());
            if (!store) {
                results[r] = util::fail(store.error());
                return;
            }
            codeindex::Indexer indexer(**store);
            results[r] = indexer.IndexProject(dir.path());
            // Close runs only after a successful index, so it cannot overwrite an indexing error
            // with a success.
            if (results[r]) results[r] = (*store)->Close();
        });
    }
    for (auto& t : runs) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    // Only the count is compared: 240 rows for 120 files. Neither run may duplicate or lose rows
    // written by the other.
    EXPECT_EQ(readRows(dir.path() + "/.oakhollow/pkg.db").size(), expected.size());
}

TEST(IndexProjectParallelTest, ALockHeldTooLongIsAnErrorNotAnEmptySuccess) {
    TempDir dir;
    writeManyFiles(dir, 6);
    auto holder = codeindex::NewStore(dir.path());
    ASSERT_TRUE(holder);
    // The open batch holds the database's write lock for the whole test.
    ASSERT_TRUE((*holder)->BeginBatch());  // another run writing

    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    (*store)->SetLockTimeout(200);
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), "failed to store symbols: database is locked");
    EXPECT_EQ(indexer.symbolsStored(), 0u);
    // Ending the holder's batch releases the lock it held.
    ASSERT_TRUE((*holder)->EndBatch());
}

TEST(IndexProjectSkipTest, FifosAndOversizedSourcesAreSkipped) {
    TempDir dir;
    dir.write("a.ts", "function small() {}\n");
    dir.write("big.ts", "function big() {}\n" + std::string(200, '/') + "\n");
    dir.write("z.go", "package z\nfunc Last() {}\n");
    // Nobody ever writes into this pipe: reading it would wait forever.
    ASSERT_EQ(::mkfifo((dir.path() + "/pipe.ts").c_str(), 0644), 0);
    // The link to the pipe must also be skipped, so the check looks at the file the link names
    // rather than at the link.
    ASSERT_EQ(symlink((dir.path() + "/pipe.ts").c_str(), (dir.path() + "/via-link.ts").c_str()), 0);

    // With the limit set to 100 bytes, a.ts (20 bytes) and z.go (25 bytes) pass and big.ts does
    // not.
    testsupport::ScopedEnv limit("OAKHOLLOW_INDEX_MAX_FILE_BYTES", "100");
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    testing::internal::CaptureStdout();
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(indexed) << indexed.error().message();
    ASSERT_TRUE((*store)->Close());
    // Only big.ts gets a notice; the pipe and its link are passed over without one. The size is
    // the real file size: 18 bytes of code line, 200 slashes and a newline make 219.
    EXPECT_EQ(out, "\u26a0\ufe0f  skipped " + dir.path() +
                       "/big.ts: 219 bytes is over the 100-byte limit (set OAKHOLLOW_INDEX_MAX_FILE_BYTES to change "
                       "it)\n");
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              (std::vector<std::string>{"a.ts:small", "z.go:Last"}));
}

TEST(IndexProjectSkipTest, TheDefaultLimitIsOneMebibyte) {
    testsupport::ScopedEnv unset("OAKHOLLOW_INDEX_MAX_FILE_BYTES", nullptr);
    ASSERT_EQ(codeindex::kDefaultMaxFileBytes, 1024u * 1024u);
    TempDir dir;
    std::string big = "function big() {}\n";
    // big.ts is padded with newlines to one byte over the limit, 1048577 bytes.
    big.resize(1024 * 1024 + 1, '\n');
    dir.write("big.ts", big);
    // edge.ts is exactly at the limit: its first line takes 19 bytes and 1048576 - 19 newlines
    // follow. A file equal to the limit is therefore still indexed.
    dir.write("edge.ts", "function edge() {}\n" + std::string(1024 * 1024 - 19, '\n'));
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    testing::internal::CaptureStdout();
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(indexed);
    ASSERT_TRUE((*store)->Close());
    EXPECT_NE(out.find("big.ts: 1048577 bytes is over the 1048576-byte limit"), std::string::npos) << out;
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              (std::vector<std::string>{"edge.ts:edge"}));
    // Only the oversized file counts as skipped.
    EXPECT_EQ(indexer.stats().filesSkipped, 1u);
}

TEST(IndexProjectSkipTest, FilesThatAreNotTextAreSkippedWithALine) {
    TempDir dir;
    dir.write("a.ts", "function a() {}\n");
    dir.write("video.ts", std::string("G\x40\x00\x11", 4) + std::string(600, 'x'));  // an MPEG transport stream
    dir.write("latin1.ts", "// caf\xe9\nfunction latin() {}\n");
    dir.write("utf8.ts", "// caf\xc3\xa9 \xf0\x9f\x8c\xb3\nfunction utf8() {}\n");
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    testing::internal::CaptureStdout();
    codeindex::Indexer indexer(**store);
    auto indexed = indexer.IndexProject(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(indexed) << indexed.error().message();
    ASSERT_TRUE((*store)->Close());
    const std::string note = ": not text (NUL bytes or invalid UTF-8 near the start)\n";
    // latin1.ts is reported before video.ts because the walk is lexical. utf8.ts contains only
    // valid multi-byte sequences and is indexed.
    EXPECT_EQ(out, "\u26a0\ufe0f  skipped " + dir.path() + "/latin1.ts" + note + "\u26a0\ufe0f  skipped " + dir.path() +
                       "/video.ts" + note);
    EXPECT_EQ(paths(readRows(dir.path() + "/.oakhollow/pkg.db"), dir.path()),
              (std::vector<std::string>{"a.ts:a", "utf8.ts:utf8"}));
}

TEST(LooksBinaryTest, NulOrInvalidUtf8InTheFirstEightKibibytes) {
    EXPECT_FALSE(codeindex::looksBinary("plain text\n"));
    EXPECT_FALSE(codeindex::looksBinary(""));
    EXPECT_TRUE(codeindex::looksBinary(std::string("a\0b", 3)));
    EXPECT_TRUE(codeindex::looksBinary("\xc0\xaf"));           // overlong
    EXPECT_TRUE(codeindex::looksBinary("\xed\xa0\x80"));       // surrogate
    EXPECT_TRUE(codeindex::looksBinary("ends cut \xe2\x82"));  // cut at the end of the file
    // A sequence cut by the end of the window is fine in a longer file.
    std::string longer(8191, 'a');
    longer += "\xe2\x82\xac and more";
    EXPECT_FALSE(codeindex::looksBinary(longer));
    // Past the window nothing is looked at.
    std::string late(9000, 'a');
    late += '\0';
    EXPECT_FALSE(codeindex::looksBinary(late));
}

TEST(ContentHashTest, DiffersForDifferentContent) {
    EXPECT_EQ(codeindex::contentHash("abc"), codeindex::contentHash("abc"));
    EXPECT_NE(codeindex::contentHash("abc"), codeindex::contentHash("abd"));
    // The empty string and a single NUL byte must hash differently, so length matters and not only
    // the non-zero bytes.
    EXPECT_NE(codeindex::contentHash(""), codeindex::contentHash(std::string(1, '\0')));
    // A change in the case of one character must change the hash, so the input is not normalized
    // first.
    EXPECT_NE(codeindex::contentHash("0123456789abcdef"), codeindex::contentHash("0123456789abcdeF"));
}

}  // namespace

namespace {

// A cloned repository may link a source name to any file of the user's
// (src/pw.ts -> /etc/passwd); the index neither reads nor stores it, and
// says which file it skipped and why.
TEST(IndexProjectBoundaryTest, LinksLeadingOutsideTheProjectAreSkipped) {
    TempDir tmp;
    tmp.write("victim/secret.ts", "export function stolenSecret() {}\n");
    tmp.write("project/src/a.ts", "export function own() {}\n");
    tmp.write("project/src/inside.ts", "export function linkedInside() {}\n");
    const std::string root = tmp.path() + "/project";
    // pw.ts links by absolute path to a file outside root, and z.ts links by relative path to a
    // sibling inside it.
    ASSERT_EQ(symlink((tmp.path() + "/victim/secret.ts").c_str(), (root + "/src/pw.ts").c_str()), 0);
    ASSERT_EQ(symlink("inside.ts", (root + "/src/z.ts").c_str()), 0);
    auto store = codeindex::NewStore(root);
    ASSERT_TRUE(store);
    codeindex::Indexer indexer(**store);
    testing::internal::CaptureStdout();
    auto indexed = indexer.IndexProject(root);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(indexed) << indexed.error().message();
    // Only pw.ts counts as skipped. z.ts is indexed under its own path and repeats inside.ts's
    // symbol.
    EXPECT_EQ(indexer.stats().filesSkipped, 1u);
    EXPECT_TRUE((*store)->Close());
    EXPECT_EQ(paths(readRows(root + "/.oakhollow/pkg.db"), root),
              (std::vector<std::string>{"src/a.ts:own", "src/inside.ts:linkedInside", "src/z.ts:linkedInside"}));
    EXPECT_EQ(out, "⚠️  skipped " + root + "/src/pw.ts: " + root + "/src/pw.ts links to " + tmp.path() +
                       "/victim/secret.ts, outside the project\n");
}

}  // namespace
