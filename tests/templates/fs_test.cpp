/*
 * Tests the embedded template file system and the FileSet walk. filesOf turns a walk into a list
 * of file paths relative to a root, and a parameterised suite compares that list for each template
 * against the expected file set. The other tests compare file contents across templates, check
 * fixed support texts and the error messages for missing paths, and pin down walk order and early
 * stopping on a hand-made FileSet.
 */
#include "templates/fs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using templates::FileSet;
using templates::FS;

// Drops the root and the slash after it, so "templates/blank/src/index.ts" becomes "src/index.ts".
// Directories are skipped, and a walk error is recorded as a failure while the files gathered so
// far are still returned.
std::vector<std::string> filesOf(const std::string& root) {
    std::vector<std::string> out;
    auto r = FS().walk(root, [&](const std::string& path, bool isDir) -> util::Result<void> {
        if (!isDir) {
            out.push_back(path.substr(root.size() + 1));
        }
        return util::ok();
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
}

TEST(TemplateSet, HoldsTheNineTemplates) {
    // The names are compared in the order readDir gives them, so this also expects that order to
    // be the sorted one listed below.
    auto entries = FS().readDir("templates");
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        EXPECT_TRUE(e.isDir) << e.name;
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"api", "api-neon", "blank", "blank-neon", "cron-neon", "express",
                                               "express-neon", "multi-func", "webhook-neon"}));
}

struct FilesCase {
    std::string tmpl;
    std::vector<std::string> files;  // in walk order
};

// gtest calls this to print a parameter, so failures name the template instead of dumping the
// struct's bytes.
void PrintTo(const FilesCase& c, std::ostream* os) {
    *os << c.tmpl;
}

// The files shared by the blank, api and express templates, in byte order: dot-files first and
// shared/ before src/.
const std::vector<std::string> kWorkerFiles = {
    ".dev.vars.example", ".gitignore",        "oakhollow.toml", "package.json",  "shared/db.ts",
    "shared/tracing.ts", "src/index.test.ts", "src/index.ts",   "tsconfig.json", "vitest.config.ts"};
// The smaller set the -neon templates ship, with no test files and no shared folder.
const std::vector<std::string> kNeonFiles = {".gitignore", "oakhollow.toml", "package.json", "src/index.ts",
                                             "tsconfig.json"};

class TemplateFiles : public testing::TestWithParam<FilesCase> {};

TEST_P(TemplateFiles, WalkListsExactlyTheTemplateFilesInLexicalOrder) {
    // Whole vectors are compared, so an extra, missing or reordered file each fails the case.
    EXPECT_EQ(filesOf("templates/" + GetParam().tmpl), GetParam().files);
}

INSTANTIATE_TEST_SUITE_P(All, TemplateFiles,
                         testing::Values(FilesCase{"blank", kWorkerFiles}, FilesCase{"api", kWorkerFiles},
                                         FilesCase{"express", kWorkerFiles}, FilesCase{"api-neon", kNeonFiles},
                                         FilesCase{"express-neon", kNeonFiles}, FilesCase{"blank-neon", kNeonFiles},
                                         FilesCase{"cron-neon", kNeonFiles}, FilesCase{"webhook-neon", kNeonFiles},
                                         FilesCase{"multi-func",
                                                   {".gitignore", "api/index.test.ts", "api/index.ts",
                                                    "functions/auth-hook.ts", "oakhollow.toml", "package.json",
                                                    "shared/utils.test.ts", "shared/utils.ts", "tsconfig.json",
                                                    "vitest.config.ts"}}),
                         [](const testing::TestParamInfo<FilesCase>& p) {
                             // Test names may hold only letters, digits and underscores, so
                             // "api-neon" becomes "api_neon".
                             std::string n = p.param.tmpl;
                             for (char& c : n) {
                                 if (c == '-') c = '_';
                             }
                             return n;
                         });

// A failed read is recorded as a test failure and gives empty text, so the caller can go on
// comparing.
std::string contentOf(const std::string& path) {
    auto r = FS().readFile(path);
    EXPECT_TRUE(r) << path;
    return r ? std::string(*r) : std::string();
}

TEST(TemplateSet, SharedFilesAreByteIdentical) {
    const std::vector<std::pair<std::string, std::string>> same = {
        {"blank/.dev.vars.example", "api/.dev.vars.example"},
        {"blank/.gitignore", "api/.gitignore"},
        {"blank/vitest.config.ts", "api/vitest.config.ts"},
        {"blank/shared/db.ts", "api/shared/db.ts"},
        {"blank/shared/tracing.ts", "api/shared/tracing.ts"},
        {"blank-neon/package.json", "cron-neon/package.json"},
        {"blank-neon/oakhollow.toml", "webhook-neon/oakhollow.toml"},
        {"blank/.gitignore", "api-neon/.gitignore"},
        {"blank/.gitignore", "multi-func/.gitignore"},
        {"blank/vitest.config.ts", "multi-func/vitest.config.ts"},
        {"blank/tsconfig.json", "api/tsconfig.json"},
        {"blank/tsconfig.json", "webhook-neon/tsconfig.json"},
        {"blank/tsconfig.json", "multi-func/tsconfig.json"},
    };
    for (const auto& [a, b] : same) {
        std::string ca = contentOf("templates/" + a);
        // Guards against two missing files comparing equal as two empty strings.
        EXPECT_FALSE(ca.empty()) << a;
        EXPECT_EQ(ca, contentOf("templates/" + b)) << a << " vs " << b;
    }
    // express keeps its own, shorter support files.
    for (const char* f : {".dev.vars.example", ".gitignore", "shared/db.ts"}) {
        // Different and strictly shorter: together the two checks keep express from matching or
        // outgrowing the blank versions.
        EXPECT_NE(contentOf(std::string("templates/blank/") + f), contentOf(std::string("templates/express/") + f))
            << f;
        EXPECT_LT(contentOf(std::string("templates/express/") + f).size(),
                  contentOf(std::string("templates/blank/") + f).size())
            << f;
    }
}

TEST(TemplateSet, SupportFilesSayWhatTheyAreFor) {
    EXPECT_EQ(contentOf("templates/blank/.dev.vars.example"),
              "# Local secrets for oakhollow dev\n"
              "# Copy to .dev.vars and fill in values (never commit .dev.vars)\n"
              "# API_KEY=your-api-key-here\n");
    EXPECT_EQ(contentOf("templates/express/.dev.vars.example"),
              "# Local secrets — copy to .dev.vars\n# API_KEY=your-api-key-here\n");
    // Every template keeps dependencies, local state and secrets out of git.
    for (const char* t : {"blank", "api", "express", "api-neon", "express-neon", "blank-neon", "cron-neon",
                          "webhook-neon", "multi-func"}) {
        std::string gi = contentOf(std::string("templates/") + t + "/.gitignore");
        // Including the line break means each pattern must end a line, though the search still
        // allows text before it on that line.
        for (const char* line : {"node_modules/\n", "wrangler.toml\n", ".wrangler/\n", ".oakhollow/\n", "dist/\n",
                                 ".dev.vars\n", ".env\n"}) {
            EXPECT_NE(gi.find(line), std::string::npos) << t << ": " << line;
        }
    }
    for (const char* t : {"blank", "express", "multi-func"}) {
        std::string vc = contentOf(std::string("templates/") + t + "/vitest.config.ts");
        EXPECT_NE(vc.find("import { defineWorkersConfig } from \"@cloudflare/vitest-pool-workers/config\";"),
                  std::string::npos);
        EXPECT_NE(vc.find("configPath: \"./wrangler.toml\""), std::string::npos);
    }
    for (const char* group :
         {"# Dependencies\n", "# Generated by oakhollow dev", "# Build", "# Secrets (use .dev.vars for local dev)\n"}) {
        EXPECT_NE(contentOf("templates/blank/.gitignore").find(group), std::string::npos) << group;
    }
    EXPECT_NE(contentOf("templates/blank/shared/db.ts")
                  .find("// Use @shared/* for code shared across services (tree-shaken per deploy)\n"),
              std::string::npos);
    EXPECT_NE(contentOf("templates/blank/shared/tracing.ts").find("export const TRACE_HEADER = \"X-Trace-ID\";"),
              std::string::npos);
}

TEST(TemplateSet, MissingPathsReportWhatWasAskedFor) {
    auto dir = FS().readDir("templates/nope");
    ASSERT_FALSE(dir);
    // The message echoes the path exactly as requested, prefixed by the operation.
    EXPECT_EQ(dir.error().message(), "open templates/nope: file does not exist");
    auto file = FS().readFile("templates/blank/missing.ts");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "open templates/blank/missing.ts: file does not exist");
    // Listing a file, or reading a directory as a file, also fails.
    EXPECT_FALSE(FS().readDir("templates/blank/package.json"));
    EXPECT_FALSE(FS().readFile("templates/blank"));
}

TEST(FileSetWalk, VisitsDirectoriesBeforeContentsInNameOrder) {
    // "a-b" sorts before "a" + "/" as a path but after "a" as a name.
    static const std::string content = "x";
    // Only file paths are given; the directories r, r/a and r/a/b are implied by them.
    FileSet set({{"r/a-b", content}, {"r/a/z", content}, {"r/a/b/c", content}, {"r/.h", content}, {"r/B", content}});
    std::vector<std::string> seen;
    auto r = set.walk("r", [&](const std::string& path, bool isDir) -> util::Result<void> {
        seen.push_back(path + (isDir ? "/" : ""));
        return util::ok();
    });
    ASSERT_TRUE(r);
    // Names sort by byte: ".h" (0x2E) before "B" (0x42) before "a" (0x61), and "a" before "a-b" as
    // its prefix. Each directory is reported before what it holds.
    EXPECT_EQ(seen, (std::vector<std::string>{"r/", "r/.h", "r/B", "r/a/", "r/a/b/", "r/a/b/c", "r/a/z", "r/a-b"}));
}

TEST(FileSetWalk, StopsAtTheFirstError) {
    static const std::string content = "x";
    FileSet set({{"r/1", content}, {"r/2", content}, {"r/3", content}});
    int calls = 0;
    auto r = set.walk("r", [&](const std::string& path, bool) -> util::Result<void> {
        ++calls;
        // Returning a failure from the callback ends the walk, and the same error comes back from
        // walk, so r/3 is never visited.
        if (path == "r/2") return util::fail("boom");
        return util::ok();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "boom");
    EXPECT_EQ(calls, 3);  // r, r/1, r/2
}

}  // namespace
