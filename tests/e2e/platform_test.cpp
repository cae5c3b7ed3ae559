// login, link, whoami and functions run as a user would run them, against a
// local stand-in for the platform API.

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.hpp"
#include "support/platform_server.hpp"

namespace {

using testsupport::PlatformServer;
using testsupport::RecordedRequest;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// The validate answer for an account key. Login and whoami print its email.
const char* const kAccountAnswer = R"({"keyType":"account","email":"dev@example.com","userId":"u1"})";
// The validate answer for a project key. Its name, slug, id and URL appear in the output.
const char* const kProjectAnswer =
    R"({"keyType":"project","projectId":"proj_1","projectName":"Shop","slug":"shop","url":"https://shop.example"})";

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails. A
// missing path therefore never matches an expected mode.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class PlatformE2ETest : public ::testing::Test {
protected:
    PlatformServer server;
    TempDir home;
    TempDir project;

    /// Runs oakhollow in the project directory with a private HOME and the
    /// test server as the platform; no API key unless given.
    RunResult run(const std::vector<std::string>& args, const std::string& input = "", const std::string& apiKey = "",
                  const std::string& dir = "") {
        RunOptions options;
        // A clean environment keeps the developer's own keys and settings out of the child. The
        // key is passed through OAKHOLLOW_API_KEY only when non-empty.
        options.cleanEnv = true;
        // An empty dir means the project root. The tests pass a full path to run from a subfolder.
        options.dir = dir.empty() ? project.path() : dir;
        options.env["HOME"] = home.path();
        options.env["OAKHOLLOW_API_URL"] = server.url();
        if (!apiKey.empty()) options.env["OAKHOLLOW_API_KEY"] = apiKey;
        options.input = input;
        return testsupport::runOakhollow(args, options);
    }

    /// Requests to one path (telemetry of failures may come in between).
    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }
};

/// The first line of standard error, where the failure path prints the error.
std::string errorLine(const RunResult& r) {
    // The whole of standard error is returned when there is no newline, since find then returns
    // npos.
    return r.err.substr(0, r.err.find('\n'));
}

// ---- login ---------------------------------------------------------------

TEST_F(PlatformE2ETest, LoginWithAccountKeyFromStandardInput) {
    server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
    // The key is typed with spaces around it and is sent and stored trimmed.
    auto r = run({"login"}, "  oa_typed_key_123  \n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Enter your Oakhollow API key (oa_...): 🔐 Validating API key...\n"
              "✅ Logged in! Account key (full access)\n"
              "   Email: dev@example.com\n"
              "   Deploy with name from oakhollow.toml — no link required\n");
    // The typed key never appears in any output, not even part of it.
    EXPECT_EQ(r.out.find("typed_key"), std::string::npos);
    EXPECT_EQ(r.err.find("typed_key"), std::string::npos);

    auto validations = requestsTo("/api/v1/cli/validate");
    ASSERT_EQ(validations.size(), 1u);
    EXPECT_EQ(validations[0].header("X-API-Key"), "oa_typed_key_123");
    // The credentials file is exact JSON with a two-space indent and no trailing newline.
    EXPECT_EQ(home.read(".oakhollow/credentials.json"), "{\n  \"api_key\": \"oa_typed_key_123\"\n}");
    // The folder is private to the user (0700) and the key file is owner read/write only (0600).
    EXPECT_EQ(modeOf(home.path() + "/.oakhollow"), 0700u);
    EXPECT_EQ(modeOf(home.path() + "/.oakhollow/credentials.json"), 0600u);
}

TEST_F(PlatformE2ETest, LoginWithProjectKeyFromTheEnvironmentAsksNothing) {
    server.respond("POST", "/api/v1/cli/validate", {200, kProjectAnswer});
    // A key in the environment is validated and saved without a prompt. The extra argument is
    // ignored.
    auto r = run({"login", "ignored-extra"}, "", "op_env_key");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "🔐 Validating API key...\n"
              "✅ Logged in! Project: Shop (shop)\n"
              "   URL: https://shop.example\n");
    EXPECT_EQ(server.lastRequest().header("X-API-Key"), "op_env_key");
    EXPECT_EQ(home.read(".oakhollow/credentials.json"), "{\n  \"api_key\": \"op_env_key\"\n}");
}

TEST_F(PlatformE2ETest, LoginCtrlCAtTheKeyPromptGivesEchoBack) {
    int master = -1;
    int slave = -1;
    // The child's terminal is the slave end. The test reads the child's output and types through
    // the master end.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string binary = testsupport::oakhollowBinary();
    std::string homeVar = "HOME=" + home.path();
    std::string urlVar = "OAKHOLLOW_API_URL=" + server.url();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The pty is the child's controlling terminal: Ctrl+C typed on it
        // sends SIGINT as a user's keyboard would.
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        // _exit(127) ends the child without running the test process's exit handlers.
        if (::chdir(project.path().c_str()) != 0) ::_exit(127);
        char* argv[] = {binary.data(), const_cast<char*>("login"), nullptr};
        // The environment has no API key, so login must prompt.
        char* envp[] = {homeVar.data(), urlVar.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(binary.c_str(), argv, envp);
        ::_exit(127);
    }
    // Wait for the prompt with echo switched off, then type Ctrl+C.
    std::string screen;
    // True only when the prompt text has arrived and the terminal's echo flag is off, meaning
    // hidden input has begun.
    auto promptShown = [&] {
        struct termios t {};
        return screen.find("Enter your Oakhollow API key") != std::string::npos && ::tcgetattr(slave, &t) == 0 &&
               (t.c_lflag & ECHO) == 0;
    };
    // The test gives the child 30 seconds, polling in 50 ms slices and keeping everything read for
    // the failure message.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!promptShown() && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p {
            master, POLLIN, 0
        };
        char buffer[512];
        if (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ASSERT_TRUE(promptShown()) << screen;
    // The byte 0x03 is Ctrl+C. The terminal turns it into SIGINT for the child's foreground
    // process group.
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must die from the signal itself, not exit with a code, and the terminal must still
    // have echo on afterwards.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    // Interrupted at the prompt, no validation request was sent.
    EXPECT_EQ(server.requestCount(), 0u);
    ::close(master);
    ::close(slave);
}

TEST_F(PlatformE2ETest, LoginFailures) {
    struct Case {
        std::string input;
        int status;
        std::string body;
        std::string error;
        // validated means the input got far enough for one request to reach the server.
        bool validated;
    } cases[] = {
        {"oa_no_newline", 200, kAccountAnswer, "Error: read input: EOF", false},
        {"", 200, kAccountAnswer, "Error: read input: EOF", false},
        {"   \t \n", 200, kAccountAnswer, "Error: API key is required", false},
        {"oa_bad_key\n", 401, R"({"error":{"code":"invalid","message":"Invalid API key"}})",
         "Error: validation failed: validate failed (401): Invalid API key", true},
        {"oa_bad_key\n", 500, "", "Error: validation failed: validate failed (500): ", true},
    };
    // The cases cover input without a newline (read as EOF), empty input, blank input, a 401 with
    // a JSON error message, and a 500 with an empty body.
    for (const auto& c : cases) {
        server.respond("POST", "/api/v1/cli/validate", {c.status, c.body});
        // The server keeps requests across cases, so each case counts only its own difference.
        std::size_t before = requestsTo("/api/v1/cli/validate").size();
        auto r = run({"login"}, c.input);
        EXPECT_EQ(r.exitCode, 1) << c.input;
        EXPECT_EQ(errorLine(r), c.error) << c.input;
        EXPECT_EQ(requestsTo("/api/v1/cli/validate").size() - before, c.validated ? 1u : 0u) << c.input;
        // No failure writes credentials, whatever stage it reached.
        EXPECT_FALSE(home.exists(".oakhollow/credentials.json")) << c.input;
        EXPECT_EQ(r.err.find("oa_bad_key"), std::string::npos);
        EXPECT_EQ(r.out.find("oa_bad_key"), std::string::npos);
    }
}

TEST_F(PlatformE2ETest, LoginReportsAnUnwritableStore) {
    server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
    // A plain file where the credentials folder belongs makes saving fail after a successful
    // validation. Only the error prefix is checked.
    home.write(".oakhollow", "a file where the directory should be");
    auto r = run({"login"}, "oa_k\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r).rfind("Error: save credentials: ", 0), 0u) << r.err;
}

// ---- link ----------------------------------------------------------------

TEST_F(PlatformE2ETest, LinkWritesTheProjectFile) {
    auto r = run({"link", "proj_42"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "✅ Linked to project proj_42\n"
              "   Run 'oakhollow login' if you haven't, then 'oakhollow deploy'\n");
    // Linking is local only: it writes project.json with mode 0644 and sends no request.
    EXPECT_EQ(project.read(".oakhollow/project.json"), "{\n  \"project_id\": \"proj_42\"\n}");
    EXPECT_EQ(modeOf(project.path() + "/.oakhollow/project.json"), 0644u);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PlatformE2ETest, LinkArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"link"}, "Error: missing argument <project-id> (usage: oakhollow link [project-id])"},
        {{"link", "a", "b"}, "Error: accepts 1 arg(s), received 2"},
        {{"link", ""}, "Error: project ID is required"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(errorLine(r), c.error);
    }
    // None of the rejected argument lists wrote a link file.
    EXPECT_FALSE(project.exists(".oakhollow/project.json"));
}

// ---- whoami --------------------------------------------------------------

TEST_F(PlatformE2ETest, WhoamiWithoutKey) {
    auto r = run({"whoami"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Without any key, whoami exits 0 and never contacts the server.
    EXPECT_EQ(r.out, "Not logged in. Run 'oakhollow login'\n");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PlatformE2ETest, WhoamiAccountKeyIgnoresTheLink) {
    server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
    // An unreadable link file does not matter for an account key.
    project.write(".oakhollow/project.json", "not json at all");
    auto r = run({"whoami"}, "", "oa_account");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Oakhollow\n"
              "  Key type: account (full access)\n"
              "  Email: dev@example.com\n"
              "  Deploy: uses name from oakhollow.toml, no link required\n");
}

TEST_F(PlatformE2ETest, WhoamiProjectKeyLinkStates) {
    server.respond("POST", "/api/v1/cli/validate", {200, kProjectAnswer});
    struct Case {
        const char* linkFile;  // nullptr: no file
        std::string state;
    } cases[] = {
        {nullptr, "no"},
        {R"({"project_id": ""})", "no"},
        {"{broken", "no"},
        {R"({"project_id": "proj_1"})", "yes (proj_1)"},
        {R"({"project_id": "proj_9"})", "different project (proj_9)"},
    };
    // The file is only written, never removed. The first case runs before any file exists; later
    // cases overwrite it. An empty id or invalid JSON reads as not linked.
    for (const auto& c : cases) {
        if (c.linkFile != nullptr) project.write(".oakhollow/project.json", c.linkFile);
        auto r = run({"whoami"}, "", "op_key");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out,
                  "Oakhollow\n"
                  "  Key type: project\n"
                  "  Project: Shop (shop)\n"
                  "  ID: proj_1\n"
                  "  URL: https://shop.example\n"
                  "  Linked (this directory): " +
                      c.state + "\n");
    }
}

// Key precedence is the environment first, then a top-level api_key in oakhollow.toml, then the
// stored login.
TEST_F(PlatformE2ETest, WhoamiUsesTheKeyInForce) {
    server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
    // Stored login only.
    home.write(".oakhollow/credentials.json", "{\n  \"api_key\": \"oa_stored\"\n}");
    ASSERT_EQ(run({"whoami"}).exitCode, 0);
    EXPECT_EQ(server.lastRequest().header("X-API-Key"), "oa_stored");
    // The top-level api_key of oakhollow.toml wins over the stored login,
    // from the project root and from a folder below it alike.
    project.write("oakhollow.toml", "name = \"shop\"\napi_key = \"oa_from_toml\"\n\n[vars]\nA = \"1\"\n");
    project.write("src/deep/.keep", "");
    for (const std::string& dir : {std::string(), std::string("src/deep")}) {
        SCOPED_TRACE(dir);
        // From src/deep the same oakhollow.toml key is used as from the project root.
        ASSERT_EQ(run({"whoami"}, "", "", dir.empty() ? "" : project.path() + "/" + dir).exitCode, 0);
        EXPECT_EQ(server.lastRequest().header("X-API-Key"), "oa_from_toml");
    }
    // The same words under a table or inside a string are no key of the
    // project: they are never sent.
    for (const char* text : {"name = \"shop\"\n\n[platform]\n  api_key = \"oa_in_a_table\"\n",
                             "name = \"shop\"\n[vars]\nNOTE = \"\"\"\napi_key = \"oa_in_a_string\"\n\"\"\"\n"}) {
        SCOPED_TRACE(text);
        project.write("oakhollow.toml", text);
        ASSERT_EQ(run({"whoami"}).exitCode, 0);
        EXPECT_EQ(server.lastRequest().header("X-API-Key"), "oa_stored");
    }
    project.write("oakhollow.toml", "name = \"shop\"\napi_key = \"oa_from_toml\"\n");
    // The environment wins over both.
    ASSERT_EQ(run({"whoami"}, "", "oa_env").exitCode, 0);
    EXPECT_EQ(server.lastRequest().header("X-API-Key"), "oa_env");
}

TEST_F(PlatformE2ETest, WhoamiValidationFailure) {
    server.respond("POST", "/api/v1/cli/validate", {401, "revoked"});
    auto r = run({"whoami"}, "", "oa_secret_value");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: validation failed: validate failed (401): revoked");
    EXPECT_EQ(r.out.find("secret_value"), std::string::npos);
    EXPECT_EQ(r.err.find("secret_value"), std::string::npos);
}

TEST_F(PlatformE2ETest, DebugLineShowsOnlyTheKeyPrefix) {
    server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
    RunOptions options;
    options.cleanEnv = true;
    options.dir = project.path();
    options.env = {{"HOME", home.path()},
                   {"OAKHOLLOW_API_URL", server.url()},
                   {"OAKHOLLOW_API_KEY", "oa_secret_value"},
                   {"DEBUG", "true"}};
    auto r = testsupport::runOakhollow({"whoami"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the first four characters of the key are printed before "...": "oa_secret_value" shows
    // as "oa_s".
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "[DEBUG] Validating key with prefix oa_s... at " + server.url() + "/api/v1/cli/validate\n");
    EXPECT_EQ(r.out.find("secret_value"), std::string::npos);
}

// ---- functions -----------------------------------------------------------

const char* const kPushAnswer = R"({"id":"fn_7","slug":"my-func","author":"alice","status":"draft","url":"u"})";

// Parses the most recent request's body. nlohmann::json::parse throws if the body is not JSON.
nlohmann::json pushedBody(const PlatformServer& server) {
    return nlohmann::json::parse(server.lastRequest().body);
}

TEST_F(PlatformE2ETest, FunctionsAloneShowsHelp) {
    auto r = run({"functions"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Create, push, pull, and publish community functions in the Oakhollow registry."),
              std::string::npos)
        << r.out;
    // Every subcommand name appears somewhere in the help.
    for (const char* sub : {"push", "pull", "publish", "install"}) EXPECT_NE(r.out.find(sub), std::string::npos);
}

TEST_F(PlatformE2ETest, PushDefaultsNameAfterTheWorkingDirectory) {
    server.respond("POST", "/api/community/functions", {201, kPushAnswer});
    project.write("stripe-checkout/src/index.ts", "export default { fetch() {} }\n");
    project.write("stripe-checkout/src/README.md", "# Stripe checkout\n");
    std::string dir = project.path() + "/stripe-checkout";
    // Tags come from both --tags forms, split on commas and kept in order. The name comes from the
    // working directory's folder.
    auto r = run({"functions", "push", "--tags", "pay,stripe", "--tags=checkout"}, "", "oa_k", dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "🚀 Pushing function 'stripe-checkout' to Oakhollow...\n"
              "✅ Pushed successfully!\n"
              "   Slug: my-func\n"
              "   Status: draft\n"
              "   Admin URL: https://admin.oakhollow.dev/functions/edit/fn_7\n");
    auto req = server.lastRequest();
    EXPECT_EQ(req.header("X-API-Key"), "oa_k");
    // The README beside the source becomes readme. Unset fields are empty strings, config_schema
    // is null, and the defaults fill description, category, language and runtime.
    EXPECT_EQ(req.body,
              R"({"id":"","slug":"","name":"stripe-checkout","description":"A reusable Oakhollow function",)"
              R"("readme":"# Stripe checkout\n","category":"utility","tags":["pay","stripe","checkout"],)"
              R"("language":"typescript","runtime":"cloudflare-worker","code":"export default { fetch() {} }\n",)"
              R"("config_schema":null,"license":"","version":"","status":"","author_username":"","url":""})");
}

TEST_F(PlatformE2ETest, PushReadsTheManifestNextToTheSourceFirst) {
    server.respond("POST", "/api/community/functions", {201, kPushAnswer});
    project.write("functions/geo/handler.ts", "export {}\n");
    project.write("functions/geo/oakhollow.json",
                  R"({"name":"geo-lookup","description":"Find places","type":"maps","version":"1.0.0"})");
    project.write("oakhollow.json", R"({"name":"top-level"})");
    // The manifest beside the source wins over the one in the working directory. Its "type"
    // overrides --category.
    auto r = run({"functions", "push", "functions/geo/handler.ts", "--category", "misc"}, "", "oa_k");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "🚀 Pushing function 'geo-lookup' to Oakhollow...");
    auto body = pushedBody(server);
    EXPECT_EQ(body["name"], "geo-lookup");
    EXPECT_EQ(body["description"], "Find places");
    EXPECT_EQ(body["category"], "maps");
    // The whole manifest is sent as config_schema. No README beside the source gives an empty
    // readme.
    EXPECT_EQ(body["config_schema"]["version"], "1.0.0");
    EXPECT_EQ(body["readme"], "");
    EXPECT_EQ(body["tags"], nlohmann::json::array());
}

TEST_F(PlatformE2ETest, PushManifestEdgeCases) {
    server.respond("POST", "/api/community/functions", {201, kPushAnswer});
    project.write("functions/geo/index.ts", "export {}\n");

    // A name that is empty or not a string leaves the folder name; the
    // working directory's manifest is used when the source folder has none.
    project.write("oakhollow.json", R"({"name": 5, "description": "", "type": "ai"})");
    auto r = run({"functions", "push", "functions/geo/index.ts", "--name", ""}, "", "oa_k");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto body = pushedBody(server);
    EXPECT_EQ(body["name"], "geo");
    EXPECT_EQ(body["description"], "A reusable Oakhollow function");
    EXPECT_EQ(body["category"], "ai");
    EXPECT_EQ(body["config_schema"], nlohmann::json::parse(R"({"name": 5, "description": "", "type": "ai"})"));

    // The JSON value null is a manifest without members.
    project.write("functions/geo/oakhollow.json", "null");
    r = run({"functions", "push", "functions/geo/index.ts", "--name", "given"}, "", "oa_k");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(pushedBody(server)["config_schema"].is_null());
    EXPECT_EQ(pushedBody(server)["name"], "given");

    struct Case {
        std::string manifest;
        std::string error;
    } cases[] = {
        {"[1, 2]", "Error: invalid oakhollow.json: json: cannot unmarshal array into an object"},
        {"", "Error: invalid oakhollow.json: unexpected end of JSON input"},
        {"\"text\"", "Error: invalid oakhollow.json: json: cannot unmarshal string into an object"},
    };
    // None of the three invalid manifests may cause a push.
    std::size_t pushes = requestsTo("/api/community/functions").size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        project.write("functions/geo/oakhollow.json", c.manifest);
        r = run({"functions", "push", "functions/geo/index.ts"}, "", "oa_k");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(errorLine(r), c.error);
    }
    EXPECT_EQ(requestsTo("/api/community/functions").size(), pushes);
}

TEST_F(PlatformE2ETest, PushFailures) {
    // The default source src/index.ts is read before the key is checked, so the missing file is
    // reported first.
    auto r = run({"functions", "push"}, "", "oa_k");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: failed to read src/index.ts: open src/index.ts: no such file or directory");

    project.write("src/index.ts", "export {}\n");
    r = run({"functions", "push"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: not logged in. Run 'oakhollow login' first");

    r = run({"functions", "push", "a.ts", "b.ts"}, "", "oa_k");
    EXPECT_EQ(r.exitCode, 1);
    // With a key, argument errors still make no push request.
    EXPECT_EQ(errorLine(r), "Error: accepts at most 1 arg(s), received 2");
    // Failures with a key are reported to telemetry; nothing was pushed.
    EXPECT_EQ(requestsTo("/api/community/functions").size(), 0u);

    server.respond("POST", "/api/community/functions", {200, R"({"id":"x"})"});
    // An answer with status 200 that holds only an id is reported as a failure, with its status
    // and body.
    r = run({"functions", "push"}, "", "oa_k");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), R"(Error: push failed (200): {"id":"x"})");
}

TEST_F(PlatformE2ETest, Publish) {
    // With no key, publish fails before contacting the server.
    auto r = run({"functions", "publish", "fn_7"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: not logged in. Run 'oakhollow login' first");
    EXPECT_EQ(server.requestCount(), 0u);

    server.respond("POST", "/api/community/functions/fn_7/publish", {200, "{}"});
    r = run({"functions", "publish", "fn_7"}, "", "oa_k");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "🚀 Publishing function fn_7...\n✅ Published successfully!\n");
    EXPECT_EQ(server.lastRequest().header("X-API-Key"), "oa_k");

    // fn_8 has no response set, so the test server answers 404 "not found".
    r = run({"functions", "publish", "fn_8"}, "", "oa_k");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: publish failed (404): not found");
}

const char* const kFunctionAnswer =
    R"({"function":{"id":"fn_7","slug":"stripe-checkout","author_username":"alice","code":"export const x = 1;\n",)"
    R"("readme":"# Stripe\n"}})";

TEST_F(PlatformE2ETest, PullWritesSourceAndReadme) {
    server.respond("GET", "/api/community/functions/alice/stripe-checkout", {200, kFunctionAnswer});
    auto r = run({"functions", "pull", "alice/stripe-checkout"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The pulled folder is named after the slug and holds index.ts and README.md. Pull sends no
    // API key.
    EXPECT_EQ(r.out, "📥 Pulling alice/stripe-checkout...\n✅ Pulled to ./stripe-checkout/\n");
    EXPECT_EQ(project.read("stripe-checkout/index.ts"), "export const x = 1;\n");
    EXPECT_EQ(project.read("stripe-checkout/README.md"), "# Stripe\n");
    EXPECT_FALSE(server.lastRequest().hasHeader("X-API-Key"));

    server.respond("GET", "/api/community/functions/bob/plain",
                   {200, R"({"function":{"slug":"plain","code":"// plain\n","readme":""}})"});
    r = run({"functions", "pull", "bob/plain"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(project.read("plain/index.ts"), "// plain\n");
    // An empty readme writes no README.md.
    EXPECT_FALSE(project.exists("plain/README.md"));
}

TEST_F(PlatformE2ETest, PullRefusesBadArguments) {
    const std::string format = "Error: invalid format. Use: username/slug (e.g. alice/stripe-checkout)";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"functions", "pull", "stripe"}, format},
        {{"functions", "pull", "a/b/c"}, format},
        {{"functions", "pull"},
         "Error: missing argument <username/slug> (usage: oakhollow functions pull [username/slug])"},
        // The slug names the folder written into: it must stay one plain element.
        {{"functions", "pull", "alice/.."}, "Error: invalid function slug \"..\": must be a single path element"},
        {{"functions", "pull", "alice/."}, "Error: invalid function slug \".\": must be a single path element"},
        {{"functions", "pull", "alice/"}, "Error: invalid function slug \"\": must be a single path element"},
        {{"functions", "pull", "alice/a\\b"}, "Error: invalid function slug \"a\\\\b\": must be a single path element"},
    };
    // Each bad argument is refused before any request, including slugs "..", "." and "" and a
    // backslash.
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args.back();
        EXPECT_EQ(errorLine(r), c.error);
    }
    EXPECT_EQ(requestsTo("/api/community/functions/alice/..").size(), 0u);
    EXPECT_EQ(server.requestCount(), 0u);

    auto r = run({"functions", "pull", "alice/missing"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errorLine(r), "Error: pull failed (404): not found");
    // A failed pull creates no folder.
    EXPECT_FALSE(project.exists("missing"));
}

TEST_F(PlatformE2ETest, InstallRegistersTheServiceOnce) {
    server.respond("GET", "/api/community/functions/alice/stripe-checkout", {200, kFunctionAnswer});
    project.write("oakhollow.toml", "name = \"shop\"\nmain = \"src/index.ts\"\n");
    // A leading "@" is accepted. The function goes to services/<slug>, and a [[services]] entry
    // names it and its index.ts.
    auto r = run({"functions", "install", "@alice/stripe-checkout"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "📥 Installing alice/stripe-checkout...\n"
              "✅ Installed to services/stripe-checkout\n");
    EXPECT_EQ(server.lastRequest().path, "/api/community/functions/alice/stripe-checkout");
    EXPECT_EQ(project.read("services/stripe-checkout/index.ts"), "export const x = 1;\n");
    EXPECT_EQ(project.read("services/stripe-checkout/README.md"), "# Stripe\n");
    std::string toml = project.read("oakhollow.toml");
    EXPECT_NE(toml.find("[[services]]"), std::string::npos) << toml;
    EXPECT_NE(toml.find("\"stripe-checkout\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("\"services/stripe-checkout/index.ts\""), std::string::npos) << toml;

    // Twice: files rewritten, no second entry.
    project.write("services/stripe-checkout/index.ts", "old");
    // A third path segment is ignored, so the same function is fetched. Its files are rewritten,
    // and oakhollow.toml keeps its single entry.
    r = run({"functions", "install", "alice/stripe-checkout/extra"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(project.read("services/stripe-checkout/index.ts"), "export const x = 1;\n");
    EXPECT_EQ(project.read("oakhollow.toml"), toml);
}

TEST_F(PlatformE2ETest, InstallBySlugAlone) {
    server.respond("GET", "/api/community/functions/install/stripe-checkout", {200, kFunctionAnswer});
    // A bare slug goes through the install search route. Without oakhollow.toml, registration
    // fails with a warning but the files are still written.
    auto r = run({"functions", "install", "stripe-checkout"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Without oakhollow.toml the files are still installed, with a warning.
    EXPECT_EQ(r.out.rfind("🔍 Searching for function 'stripe-checkout'...\n"
                          "📥 Installing alice/stripe-checkout...\n"
                          "⚠️  Warning: Failed to register in oakhollow.toml: ",
                          0),
              0u)
        << r.out;
    const std::string last = "✅ Installed to services/stripe-checkout\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    EXPECT_TRUE(project.exists("services/stripe-checkout/index.ts"));

    // A leading slash fetches by slug alone and prints no searching line.
    r = run({"functions", "install", "/stripe-checkout"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Searching"), std::string::npos);
    EXPECT_EQ(server.lastRequest().path, "/api/community/functions/install/stripe-checkout");

    r = run({"functions", "install", "nothing"});
    EXPECT_EQ(r.exitCode, 1);
    // The search route has no answer set for "nothing", so install fails with 404.
    EXPECT_EQ(errorLine(r), "Error: install search failed (404): not found");
}

TEST_F(PlatformE2ETest, InstallRefusesASlugThatIsNotOnePathElement) {
    // The slug comes from the server's answer. Each one that is not a single path element is
    // refused before anything is written, and oakhollow.toml stays unchanged.
    for (const char* slug : {"../escape", "..", "", "a/b", "a\\\\b"}) {
        std::string body =
            std::string(R"({"function":{"slug":")") + slug + R"(","author_username":"mallory","code":"evil"}})";
        server.respond("GET", "/api/community/functions/install/evil", {200, body});
        project.write("oakhollow.toml", "name = \"shop\"\n");
        auto r = run({"functions", "install", "evil"});
        EXPECT_EQ(r.exitCode, 1) << slug;
        EXPECT_EQ(errorLine(r).rfind("Error: invalid function slug \"", 0), 0u) << r.err;
        EXPECT_FALSE(project.exists("services")) << slug;
        EXPECT_FALSE(project.exists("../escape")) << slug;
        EXPECT_EQ(project.read("oakhollow.toml"), "name = \"shop\"\n");
    }
}

}  // namespace
