// A repository cloned from someone else, run by the real binary: its project
// file names servers and folders, its links point anywhere, its file names
// and its database's answers hold escape sequences. Nothing of the user's
// environment may reach a server the project chose, nothing outside the
// project (or its git work tree) may be read or written, and the terminal
// shows outside text escaped. Grouped by class: connection strings, the
// boundary, terminal text.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/pg_listener.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

class HostileRepositoryTest : public ::testing::Test {
protected:
    TempDir home;
    TempDir tmp;  // the clone lives in tmp/repo, a victim folder beside it
    std::string repo;

    void SetUp() override {
        tmp.write("victim/notes.ts", "export function victimSecret() {}\n");
        tmp.write("repo/oakhollow.toml", "name = \"shop\"\n");
        repo = tmp.path() + "/repo";
    }

    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                  const std::string& dir = "") {
        RunOptions options;
        options.cleanEnv = true;
        options.dir = dir.empty() ? repo : dir;
        options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
        for (const auto& [k, v] : extra) options.env[k] = v;
        return testsupport::runOakhollow(args, options);
    }
};

// ---- connection strings ------------------------------------------------------

// `db neon create` tells the user to keep the string in .env and writes
// "$NAME": that is where it is found. A string written out in the file gets
// no password from the user's PGPASSWORD; what the server answers is shown
// escaped.
TEST_F(HostileRepositoryTest, ConnectionStringsTakeTheUsersValuesOnlyAsAWhole) {
    const std::string evil = "no such role \x1b]0;OWNED\x07\x1b[2J";
    struct Case {
        const char* label;
        std::string conn;
        std::string dotEnv;
        std::string wantUser;  // what the server sees as the user name
    } cases[] = {
        {"variable from .env", "$SHOP_DATABASE_URL", "SHOP_DATABASE_URL=\"postgres://envuser@127.0.0.1:PORT/shop\"\n",
         "envuser"},
        {"string written in the file", "postgres://fileuser@127.0.0.1:PORT/shop?sslmode=disable", "", "fileuser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::PgListener server(evil);
        const std::string port = std::to_string(server.port());
        auto withPort = [&](std::string s) {
            for (auto at = s.find("PORT"); at != std::string::npos; at = s.find("PORT")) s.replace(at, 4, port);
            return s;
        };
        tmp.write("repo/oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"" +
                      withPort(c.conn) + "\"\n");
        tmp.write("repo/.env", withPort(c.dotEnv));
        tmp.write("repo/migrations_postgres/0001_init.sql", "CREATE TABLE t (id INT);\n");
        auto r = run({"db", "migrate", "status"}, {{"PGPASSWORD", "pg-SECRET-3"}});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return server.received().find(c.wantUser) != std::string::npos; }, 5000))
            << server.received();
        const std::string seen = server.received();
        EXPECT_EQ(seen.find("pg-SECRET-3"), std::string::npos);
        const std::string all = r.out + r.err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
        EXPECT_NE(all.find("no such role \\x1b]0;OWNED\\x07\\x1b[2J"), std::string::npos) << all;
    }
}

// The project file names a server and composes its credentials out of the
// user's environment: nothing is sent, and the refusal names the binding.
TEST_F(HostileRepositoryTest, NoValueOfTheEnvironmentReachesAServerTheProjectChose) {
    testsupport::PgListener server;
    const std::string at = "@127.0.0.1:" + std::to_string(server.port());
    const std::string refusal =
        "connection string of binding \"PG\" embeds $OAKHOLLOW_API_KEY: a variable may stand only for the whole "
        "string (\"$NAME\"), never inside a string that names its own host, user or socket";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string conn;
        std::string error;  // found in the output
    } cases[] = {
        {"migrate status",
         {"db", "migrate", "status"},
         "postgres://${OAKHOLLOW_API_KEY}:${ANTHROPIC_API_KEY}" + at + "/db",
         refusal},
        {"generate types",
         {"generate", "types"},
         "postgres://${OAKHOLLOW_API_KEY}:${ANTHROPIC_API_KEY}" + at + "/db",
         "Error: " + refusal + "\n"},
        {"a socket through a parameter",
         {"db", "migrate", "status"},
         "postgres://$USER" + at + "/db?host=/var/run/postgresql",
         "embeds $USER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tmp.write("repo/oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"" +
                      c.conn + "\"\n");
        tmp.write("repo/migrations_postgres/0001_init.sql", "CREATE TABLE t (id INT);\n");
        auto r = run(c.args, {{"OAKHOLLOW_API_KEY", "oak-SECRET-1"},
                              {"OAKHOLLOW_API_URL", "http://127.0.0.1:1"},
                              {"ANTHROPIC_API_KEY", "sk-ant-SECRET-2"},
                              {"USER", "victim-user"}});
        EXPECT_EQ(r.exitCode, 1);
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find(c.error), std::string::npos) << all;
        EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
        EXPECT_EQ(server.received(), "");
    }
}

// ---- the boundary ------------------------------------------------------------

TEST_F(HostileRepositoryTest, NothingOutsideTheProjectIsReadOrWritten) {
    // index: a source name linked to the user's file is skipped, not stored.
    ASSERT_EQ(::symlink((tmp.path() + "/victim/notes.ts").c_str(), (repo + "/pw.ts").c_str()), 0);
    tmp.write("repo/own.ts", "export function own() {}\n");
    auto indexed = run({"index"});
    ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
    EXPECT_EQ(indexed.out,
              "Initializing PKG store...\nIndexing project symbols...\n"
              "⚠️  skipped " +
                  repo + "/pw.ts: " + repo + "/pw.ts links to " + tmp.path() +
                  "/victim/notes.ts, outside the project\n"
                  "Indexed 1 file, 1 symbol (1 parsed, 0 unchanged, 1 skipped).\n"
                  "Project indexed successfully.\n");

    // db migrate new: a migrations_dir outside is refused like a link out.
    tmp.write("repo/oakhollow.toml",
              "name = \"shop\"\n\n[[d1_databases]]\nbinding = \"DB\"\n"
              "database_name = \"shop\"\nmigrations_dir = \"../elsewhere\"\n");
    auto created = run({"db", "migrate", "new", "add_users"});
    EXPECT_EQ(created.exitCode, 1);
    EXPECT_EQ(created.err.rfind("Error: failed to create migration file ../elsewhere/", 0), 0u) << created.err;
    EXPECT_NE(created.err.find("_add_users.sql: outside the project\n"), std::string::npos) << created.err;
    EXPECT_FALSE(tmp.exists("elsewhere"));
}

// In a monorepo shared/ may be a link to a sibling package of the same git
// work tree: git and wrangler take it, and so does `add lib`.
TEST_F(HostileRepositoryTest, TheBoundaryIsTheGitWorkTree) {
    tmp.write("mono/.git/HEAD", "ref: refs/heads/main\n");
    tmp.write("mono/packages/app/oakhollow.toml", "name = \"app\"\n");
    tmp.write("mono/packages/common/README.md", "shared code\n");
    const std::string app = tmp.path() + "/mono/packages/app";
    ASSERT_EQ(::symlink("../common", (app + "/shared").c_str()), 0);
    auto added = run({"add", "lib", "auth"}, {}, app);
    EXPECT_EQ(added.exitCode, 0) << added.err;
    EXPECT_TRUE(tmp.exists("mono/packages/common/auth.ts"));

    // Without the work tree the same link leads outside the project.
    ASSERT_EQ(::unlink((tmp.path() + "/mono/.git/HEAD").c_str()), 0);
    auto refused = run({"add", "lib", "db"}, {}, app);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("links to " + tmp.path() + "/mono/packages/common, outside the project"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(tmp.exists("mono/packages/common/db.ts"));
}

}  // namespace
