/*
 * Checks the ignore layer through three free functions: glob matching of one pattern against one
 * path, gitignore-style rule sets built from file text and keyed by the folder that holds the
 * file, and a fixed list of directory names skipped whatever the rules say. Each table-driven test
 * runs its cases in a loop under a scoped trace, so a failing row names its own input.
 */
#include "index/ignore.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GlobMatchTest, StarsStayInOnePartDoubleStarsCross) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    } cases[] = {
        {"*.ts", "a.ts", true},      {"*.ts", "src/a.ts", false}, {"src/*.ts", "src/a.ts", true},
        {"**/gen", "a/b/gen", true}, {"**/gen", "gen", true},     {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true}, {"a/**", "a/x/y", true},     {"?.go", "ab.go", false},
        {"[ab].go", "b.go", true},   {"[ab].go", "c.go", false},  {"\\*.ts", "*.ts", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(codeindex::globMatch(c.pattern, c.text), c.want);
    }
}

TEST(IgnoreRulesTest, GitignoreSemantics) {
    codeindex::IgnoreRules rules;
    rules.addFile("", "# comment\n\nbuild/\n*.gen.ts\n!keep.gen.ts\n/root-only.ts\ndocs/*.ts\n");
    rules.addFile("pkg", "local.ts\n");
    struct Case {
        const char* path;
        bool isDir;
        bool want;
    } cases[] = {
        {"build", true, true},         {"build", false, false},
        {"src/build", true, true},     {"x.gen.ts", false, true},
        {"src/y.gen.ts", false, true}, {"src/keep.gen.ts", false, false},
        {"root-only.ts", false, true}, {"src/root-only.ts", false, false},
        {"docs/a.ts", false, true},    {"docs/x/a.ts", false, false},
        {"pkg/local.ts", false, true}, {"pkg/sub/local.ts", false, true},
        {"local.ts", false, false},    {"src/index.ts", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The second argument changes the result: a "build/" pattern ignores a directory named
        // build but not a file with that name.
        EXPECT_EQ(rules.ignored(c.path, c.isDir), c.want);
    }
}

TEST(IgnoreRulesTest, GeneratedAndVendoredFoldersByName) {
    for (const char* name : {"node_modules", ".git", ".oakhollow", ".wrangler", "dist"}) {
        EXPECT_TRUE(codeindex::isSkippedDirectoryName(name)) << name;
    }
    EXPECT_FALSE(codeindex::isSkippedDirectoryName("src"));
    // The whole name must match: "distribution" starts with "dist" and is still kept.
    EXPECT_FALSE(codeindex::isSkippedDirectoryName("distribution"));
}

}  // namespace
