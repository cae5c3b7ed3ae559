// `oakhollow index` and `oakhollow ai` run as a user would, with the model
// served by a local stand-in for the platform's AI proxy.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include "support/e2e.hpp"
#include "support/model_server.hpp"

namespace {

using testsupport::ModelServer;
using testsupport::RunOptions;
using testsupport::TempDir;

// The project holds a TypeScript and a Go source, plus a file under node_modules that the expected
// counts leave out.
class AiCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        project.write("oakhollow.toml", "name = \"ai-app\"\n");
        project.write("src/main.ts", "export function main() {}\nexport interface Hidden {}\n");
        project.write("src/server.go", "package server\n\nfunc (s *Server) Start() {}\n");
        project.write("node_modules/dep/index.ts", "function notIndexed() {}\n");
    }

    // cleanEnv and a temporary HOME keep the user's own credentials and login out of the run;
    // NO_PROXY keeps requests to the local model server direct; extra entries are added last and
    // override these.
    RunOptions options(const std::map<std::string, std::string>& extra = {}) const {
        RunOptions o;
        o.dir = project.path();
        o.cleanEnv = true;
        o.env = {{"HOME", home.path()}, {"NO_PROXY", "127.0.0.1,localhost"}};
        for (const auto& [k, v] : extra) o.env[k] = v;
        return o;
    }

    // Returns -1 when the store cannot be opened or the query yields no row, which tells a missing
    // store apart from an empty one.
    long long symbolCount() const {
        sqlite3* db = nullptr;
        long long n = -1;
        if (sqlite3_open_v2((project.path() + "/.oakhollow/pkg.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT count(*) FROM symbols", -1, &stmt, nullptr);
            if (stmt && sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    }

    TempDir project;
    TempDir home;
};

// An extra argument to index is ignored. On the second run every file is unchanged and the count
// stays 2, so rows are not duplicated.
TEST_F(AiCommandTest, IndexPrintsItsStepsAndReplacesRowsOnEveryRun) {
    auto first = testsupport::runOakhollow({"index", "ignored-argument"}, options());
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out,
              "Initializing PKG store...\nIndexing project symbols...\n"
              "Indexed 2 files, 2 symbols (2 parsed, 0 unchanged).\n"
              "Project indexed successfully.\n");
    EXPECT_EQ(symbolCount(), 2);
    auto second = testsupport::runOakhollow({"index"}, options());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("Indexed 2 files, 2 symbols (0 parsed, 2 unchanged).\n"), std::string::npos)
        << second.out;
    EXPECT_EQ(symbolCount(), 2);
}

TEST_F(AiCommandTest, IndexStopsAtAnUnreadableSource) {
    project.write("b.ts", "function afterTheFailure() {}\n");
    // a.go is a link to the project directory, so reading it as a file fails; symbolCount 0 shows
    // that no rows from this run were kept.
    ASSERT_EQ(symlink(project.path().c_str(), (project.path() + "/a.go").c_str()), 0);
    auto run = testsupport::runOakhollow({"index"}, options());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("Error: failed to read file " + project.path() + "/a.go: ", 0), 0u) << run.err;
    EXPECT_EQ(symbolCount(), 0);
}

TEST_F(AiCommandTest, AiRunsTheToolsAndPrintsTheAnswer) {
    ASSERT_EQ(testsupport::runOakhollow({"index"}, options()).exitCode, 0);
    // The three queued replies match the three requests asserted below: a search, two writes, then
    // the final answer.
    ModelServer server(ModelServer::Format::Platform);
    server.replyToolCalls({{"c1", "search_symbols", R"({"query":"main"})"}});
    // The first write tries to leave the project with "../" and is refused, but the run continues;
    // the second write stores "# Notes\n", which is 8 bytes.
    server.replyToolCalls({{"c2", "write_file", R"({"path":"../escape.txt","content":"x"})"},
                           {"c3", "write_file", R"({"path":"docs/notes.md","content":"# Notes\n"})"}});
    server.replyText("main is in src/main.ts.");

    // Words after the prompt are not sent: the user message is just "where is main?".
    auto run = testsupport::runOakhollow(
        {"ai", "where is main?", "extra", "words"},
        options({{"OAKHOLLOW_API_KEY", "oh_e2e_secret_key"}, {"OAKHOLLOW_API_URL", server.origin()}}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string symbol = "main (function_declaration) in " + project.path() + "/src/main.ts:0\n";
    EXPECT_EQ(run.out,
              "🤖 Thinking...\n"
              "🛠️  search_symbols({\"query\":\"main\"})\n"
              "📄 " +
                  symbol +
                  "🤖 Thinking...\n"
                  "🛠️  write_file({\"path\":\"../escape.txt\",\"content\":\"x\"})\n"
                  "❌ Error: failed to write file: ../escape.txt: path is outside the project directory\n"
                  "🛠️  write_file({\"path\":\"docs/notes.md\",\"content\":\"# Notes\\n\"})\n"
                  "📄 Successfully wrote 8 bytes to docs/notes.md\n"
                  "🤖 Thinking...\n"
                  "🤖 main is in src/main.ts.\n");
    // The API key reaches the server as the x-api-key header but never the printed output.
    EXPECT_EQ(run.out.find("oh_e2e_secret_key"), std::string::npos);
    EXPECT_EQ(project.read("docs/notes.md"), "# Notes\n");
    EXPECT_NE(access((project.path() + "/../escape.txt").c_str(), F_OK), 0);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].headers.at("x-api-key"), "oh_e2e_secret_key");
    EXPECT_EQ(requests[0].json.at("messages").at(1), (nlohmann::json{{"role", "user"}, {"content", "where is main?"}}));
    // In the second request, the fourth message carries the search result back under tool call id
    // c1.
    EXPECT_EQ(requests[1].json.at("messages").at(3),
              (nlohmann::json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", symbol}}));
}

TEST_F(AiCommandTest, AiNeedsAPromptAndABackend) {
    auto none = testsupport::runOakhollow({"ai"}, options());
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("Error: missing argument <prompt> (usage: oakhollow ai [prompt])"), std::string::npos)
        << none.err;

    auto noKey = testsupport::runOakhollow({"ai", "hello"}, options());
    EXPECT_EQ(noKey.exitCode, 1);
    EXPECT_NE(noKey.err.find("Error: failed to initialize agent: no API key found. Set AZURE_OPENAI_ENDPOINT + "
                             "AZURE_OPENAI_API_KEY (same as API), or ANTHROPIC_API_KEY, or OPENAI_API_KEY, or run "
                             "'oakhollow login'"),
              std::string::npos)
        << noKey.err;
    // Even though agent setup fails for lack of a key, the PKG store has already been created.
    EXPECT_TRUE(project.exists(".oakhollow/pkg.db")) << "the store is opened (and created) first";
}

}  // namespace
