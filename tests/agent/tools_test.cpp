// The agent's four tools, and how they keep to the project directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include "agent/agent.hpp"
#include "agent/project_path.hpp"
#include "index/store.hpp"
#include "scripted_model.hpp"
#include "support/e2e.hpp"

namespace {

using testsupport::TempDir;

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The project is a subdirectory of the temp root, so secret.txt and elsewhere/ sit just
        // outside it for the escape tests.
        project = root.path() + "/project";
        root.write("project/src/main.ts", "export function main() {}\n");
        root.write("project/README.md", "hello");
        root.write("secret.txt", "outside the project");
        root.write("elsewhere/file.txt", "outside too");
        // Opening the store inside the project also creates its .oakhollow directory, which is why
        // list_dir shows it at the top level.
        auto opened = codeindex::NewStore(project);
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        agent = std::make_unique<agent::Agent>(std::make_unique<agenttest::ScriptedModel>(), *store, false, project);
    }

    // A failed tool call is folded into the text "Error: <message>", so successes and failures are
    // compared as plain strings.
    std::string run(const std::string& name, const std::string& args) {
        auto result = agent->ExecuteToolCall(name, args);
        return result ? *result : "Error: " + result.error().message();
    }

    TempDir root;
    std::string project;
    std::unique_ptr<codeindex::Store> store;
    std::unique_ptr<agent::Agent> agent;
};

TEST_F(ToolsTest, Definitions) {
    auto tools = agent->GetTools();
    // There are exactly four tools; the JSON below fixes their order, names, descriptions and
    // parameter schemas.
    ASSERT_EQ(tools.size(), 4u);
    nlohmann::json all = nlohmann::json::array();
    for (const auto& t : tools) {
        EXPECT_EQ(t.Type, "function");
        all.push_back({{"name", t.Function->Name},
                       {"description", t.Function->Description},
                       {"parameters", t.Function->Parameters}});
    }
    EXPECT_EQ(all, nlohmann::json::parse(R"json([
      {"name":"read_file","description":"Read the content of a file","parameters":{"type":"object",
        "properties":{"path":{"type":"string","description":"The relative path to the file"}},"required":["path"]}},
      {"name":"list_dir","description":"List files and directories in a path","parameters":{"type":"object",
        "properties":{"path":{"type":"string","description":"The directory path to list (default: .)"}},"required":["path"]}},
      {"name":"search_symbols","description":"Search for symbols (functions, classes) in the project","parameters":{"type":"object",
        "properties":{"query":{"type":"string","description":"The name or kind of symbol to search for"}},"required":["query"]}},
      {"name":"write_file","description":"Create or overwrite a file with new content","parameters":{"type":"object",
        "properties":{"path":{"type":"string","description":"The relative path to the file"},
                      "content":{"type":"string","description":"The content to write to the file"}},"required":["path","content"]}}
    ])json"));
}

TEST_F(ToolsTest, ListDir) {
    // Directory sizes depend on the filesystem, so they are read with lstat at test time; a failed
    // lstat leaves the zeroed struct and gives "0".
    auto size = [&](const std::string& rel) {
        struct stat st {};
        lstat((project + "/" + rel).c_str(), &st);
        return std::to_string(st.st_size);
    };
    // Each entry is tagged [D] or [F] with its size in bytes; README.md is 5 bytes for "hello".
    const std::string listing = "[D] .oakhollow (" + size(".oakhollow") +
                                " bytes)\n[F] README.md (5 bytes)\n[D] src (" + size("src") + " bytes)\n";
    // An omitted path and an empty path both mean the project root.
    EXPECT_EQ(run("list_dir", "{}"), listing);
    EXPECT_EQ(run("list_dir", R"({"path":""})"), listing);
    EXPECT_EQ(run("list_dir", R"({"path":7})"), listing) << "a non-text value counts as empty";
    // main.ts holds 26 bytes: the 25 characters of the function line plus its newline.
    EXPECT_EQ(run("list_dir", R"({"path":"src"})"), "[F] main.ts (26 bytes)\n");
    ASSERT_EQ(mkdir((project + "/empty").c_str(), 0755), 0);
    // An empty directory lists as an empty string, not as an error.
    EXPECT_EQ(run("list_dir", R"({"path":"empty"})"), "");
    // The error keeps the path as it was given, relative.
    EXPECT_EQ(run("list_dir", R"({"path":"missing"})"),
              "Error: failed to list directory: open missing: no such file or directory");
}

TEST_F(ToolsTest, ReadAndWriteFiles) {
    EXPECT_EQ(run("read_file", R"({"path":"README.md"})"), "hello");
    // Dot and dot-dot segments are normalized first, so this path still reaches the README.
    EXPECT_EQ(run("read_file", R"({"path":"./src/../README.md"})"), "hello");
    EXPECT_EQ(run("read_file", R"({"path":")" + project + R"(/README.md"})"), "hello") << "absolute inside is fine";
    // A missing path reads as empty, so the open error shows nothing after "open ".
    EXPECT_EQ(run("read_file", "{}"), "Error: failed to read file: open : no such file or directory");
    EXPECT_EQ(run("write_file", R"({"content":"x"})"), "Error: failed to write file: open : no such file or directory");
    EXPECT_EQ(run("read_file", R"({"path":"nope.txt"})"),
              "Error: failed to read file: open nope.txt: no such file or directory");

    // write_file creates missing parent directories; the count is bytes, 19 characters plus the
    // newline making 20.
    EXPECT_EQ(run("write_file", R"({"path":"lib/deep/util.ts","content":"export const x = 1;\n"})"),
              "Successfully wrote 20 bytes to lib/deep/util.ts");
    TempDir& r = root;
    EXPECT_EQ(r.read("project/lib/deep/util.ts"), "export const x = 1;\n");
    struct stat st {};
    // New directories get mode 0755 and new files 0644.
    ASSERT_EQ(stat((project + "/lib/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((project + "/lib/deep/util.ts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The reported size is in bytes, not characters: é is two bytes in UTF-8.
    EXPECT_EQ(run("write_file", R"({"path":"README.md","content":"é"})"), "Successfully wrote 2 bytes to README.md");
    EXPECT_EQ(r.read("project/README.md"), "é");
}

TEST_F(ToolsTest, SearchSymbols) {
    // An empty store gives a fixed sentence rather than empty output.
    EXPECT_EQ(run("search_symbols", R"({"query":"main"})"), "No symbols found.");
    ASSERT_TRUE(store->AddSymbol("main", "function_declaration", project + "/src/main.ts", "", 0, 0));
    ASSERT_TRUE(store->AddSymbol("App", "class_declaration", project + "/src/app.ts", "", 3, 9));
    // An empty query matches every symbol; each line reads "name (kind) in path:N", with N the
    // first of the two numbers given to AddSymbol.
    EXPECT_EQ(run("search_symbols", R"({"query":""})"), "App (class_declaration) in " + project +
                                                            "/src/app.ts:3\nmain (function_declaration) in " + project +
                                                            "/src/main.ts:0\n");
    // After the store is closed the next search fails, and the store's own error follows "search
    // failed: ".
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(run("search_symbols", R"({"query":"x"})"), "Error: search failed: sql: database is closed");
}

TEST_F(ToolsTest, BadArgumentsAndUnknownTools) {
    // Arguments are parsed before the tool name is looked up, so even an unknown tool reports the
    // parse error; both empty text and a non-object are refused.
    for (const char* tool : {"read_file", "list_dir", "write_file", "search_symbols", "no_such_tool"}) {
        EXPECT_EQ(run(tool, ""), "Error: failed to parse arguments: unexpected end of JSON input") << tool;
        EXPECT_EQ(run(tool, "[1]"), "Error: failed to parse arguments: json: cannot unmarshal array into an object")
            << tool;
    }
    // Only when the arguments are valid does the unknown name itself become the error.
    EXPECT_EQ(run("no_such_tool", "{}"), "Error: unknown tool: no_such_tool");
}

TEST_F(ToolsTest, PathsThatLeaveTheProjectAreRefused) {
    // Four links are made: to a directory outside, to a file outside, to a missing target outside,
    // and to src inside the project.
    ASSERT_EQ(symlink((root.path() + "/elsewhere").c_str(), (project + "/outlink").c_str()), 0);
    ASSERT_EQ(symlink((root.path() + "/secret.txt").c_str(), (project + "/secret-link.txt").c_str()), 0);
    ASSERT_EQ(symlink((root.path() + "/not-there").c_str(), (project + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((project + "/src").c_str(), (project + "/srclink").c_str()), 0);

    struct Case {
        std::string tool;
        std::string path;
        std::string expected;
    };
    const std::string secret = root.path() + "/secret.txt";
    // Each refusal quotes the path exactly as given; relative climbs, absolute paths elsewhere,
    // links pointing out and writes below such links are all refused.
    const std::vector<Case> cases = {
        {"read_file", "../secret.txt",
         "Error: failed to read file: ../secret.txt: path is outside the project directory"},
        {"read_file", secret, "Error: failed to read file: " + secret + ": path is outside the project directory"},
        {"read_file", "/etc/passwd", "Error: failed to read file: /etc/passwd: path is outside the project directory"},
        {"read_file", "src/../../secret.txt",
         "Error: failed to read file: src/../../secret.txt: path is outside the project directory"},
        {"read_file", "secret-link.txt",
         "Error: failed to read file: secret-link.txt: path is outside the project directory"},
        {"read_file", "outlink/file.txt",
         "Error: failed to read file: outlink/file.txt: path is outside the project directory"},
        {"list_dir", "..", "Error: failed to list directory: ..: path is outside the project directory"},
        {"list_dir", "outlink", "Error: failed to list directory: outlink: path is outside the project directory"},
        {"write_file", "../planted.txt",
         "Error: failed to write file: ../planted.txt: path is outside the project directory"},
        {"write_file", "outlink/new/planted.txt",
         "Error: failed to write file: outlink/new/planted.txt: path is outside the project directory"},
        {"write_file", "dangling", "Error: failed to write file: dangling: path is outside the project directory"},
        {"write_file", "nothing/../../planted.txt",
         "Error: failed to write file: nothing/../../planted.txt: path is outside the project directory"},
        // Links that stay inside are followed.
        {"read_file", "srclink/main.ts", "export function main() {}\n"},
        {"list_dir", "srclink", "[F] main.ts (26 bytes)\n"},
        // ".." after a link climbs from where the link leads, as the kernel does.
        {"read_file", "outlink/../project/README.md", "hello"},
    };
    for (const auto& c : cases) {
        // Every case also sends content, so write_file has both fields; read_file and list_dir
        // pass over the extra key.
        nlohmann::json args = {{"path", c.path}, {"content", "x"}};
        EXPECT_EQ(run(c.tool, args.dump()), c.expected) << c.tool << " " << c.path;
    }
    // No refused write may have left a file, and writing through the dangling link must not have
    // created its target.
    EXPECT_FALSE(root.exists("planted.txt"));
    EXPECT_FALSE(root.exists("elsewhere/new/planted.txt"));
    EXPECT_FALSE(root.exists("not-there"));
}

TEST_F(ToolsTest, GitAndToolStateCanBeReadButNotWritten) {
    root.write("project/.git/config", "[core]\n");
    root.write("project/vendor/lib/.git/HEAD", "ref: x\n");
    // gitlink leads to the project's own .git, so the refusal has to judge where a path leads, not
    // only how it is spelled.
    ASSERT_EQ(symlink((project + "/.git").c_str(), (project + "/gitlink").c_str()), 0);
    // Writes are refused for any path segment named .git, at any depth and in any letter case, and
    // for .oakhollow itself or anything below it.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {".git/config", "Error: failed to write file: .git/config: refusing to write inside .git"},
        {".git/hooks/pre-commit", "Error: failed to write file: .git/hooks/pre-commit: refusing to write inside .git"},
        {"vendor/lib/.git/HEAD", "Error: failed to write file: vendor/lib/.git/HEAD: refusing to write inside .git"},
        {"gitlink/config", "Error: failed to write file: gitlink/config: refusing to write inside .git"},
        {"src/../.GIT/config", "Error: failed to write file: src/../.GIT/config: refusing to write inside .git"},
        {".oakhollow/pkg.db", "Error: failed to write file: .oakhollow/pkg.db: refusing to write inside .oakhollow"},
        {".oakhollow", "Error: failed to write file: .oakhollow: refusing to write inside .oakhollow"},
        // Names that only look alike are ordinary files.
        {".gitignore", "Successfully wrote 1 bytes to .gitignore"},
        {"src/.oakhollow.md", "Successfully wrote 1 bytes to src/.oakhollow.md"},
    };
    for (const auto& c : cases) {
        nlohmann::json args = {{"path", c.path}, {"content", "x"}};
        EXPECT_EQ(run("write_file", args.dump()), c.expected) << c.path;
    }
    // The refusal happens before parent directories are made, so hooks/ was never created.
    EXPECT_EQ(root.read("project/.git/config"), "[core]\n");
    EXPECT_FALSE(root.exists("project/.git/hooks"));
    // Reads inside .git stay allowed.
    EXPECT_EQ(run("read_file", R"({"path":".git/config"})"), "[core]\n");
}

TEST_F(ToolsTest, ReadOnlyFilesAreNotOverwritten) {
    root.write("project/locked.ts", "keep");
    ::chmod((project + "/locked.ts").c_str(), 0444);
    EXPECT_EQ(run("write_file", R"({"path":"locked.ts","content":"x"})"),
              "Error: failed to write file: open locked.ts: permission denied");
    EXPECT_EQ(root.read("project/locked.ts"), "keep");
}

TEST(ProjectPathTest, ResolvesInsideTheRoot) {
    TempDir dir;
    char real[PATH_MAX];
    // The root is canonicalized with realpath so the expected strings match the resolved form of
    // the temp path.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string root = real;
    struct Case {
        std::string path;
        std::string expected;
    };
    // Results are absolute, with dot segments, doubled slashes and trailing slashes removed. The
    // last case climbs out of the root and back in by the root's own name, and is accepted because
    // it ends inside.
    const Case cases[] = {
        {".", root},
        {"", root},
        {"a/b/../c", root + "/a/c"},
        {"./x//y/", root + "/x/y"},
        {root + "/z", root + "/z"},
        {"../" + root.substr(root.rfind('/') + 1) + "/w", root + "/w"},
    };
    for (const auto& c : cases) {
        auto resolved = agent::resolveInsideProject(root, c.path);
        ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message();
        EXPECT_EQ(*resolved, c.expected) << c.path;
    }
}

}  // namespace
