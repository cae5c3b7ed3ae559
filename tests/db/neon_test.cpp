// The Neon client against a local stand-in of Neon's API, the choice of a
// connection string, the derived names and the oakhollow.toml entry.
#include "db/neon.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/platform_server.hpp"
#include "support/scoped_chdir.hpp"
#include "support/scoped_env.hpp"
#include "support/trickle_server.hpp"

namespace {

using testsupport::ScopedEnv;

TEST(DecodeCreateProjectResponse, WrongTypesAreErrorsUnknownKeysAreNot) {
    auto fine = db::neon::decodeCreateProjectResponse(
        R"({"project":{"id":"p1","name":"db","region_id":"aws-us-east-1","created_at":"2025-01-01T00:00:00Z","x":1},
            "operations":[],"connection_uri":null})");
    ASSERT_TRUE(fine) << fine.error().message();
    EXPECT_EQ(fine->project.ID, "p1");
    EXPECT_EQ(fine->project.RegionID, "aws-us-east-1");
    EXPECT_EQ(fine->project.CreatedAt, "2025-01-01T00:00:00Z");

    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {"not json",
         "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"[]", "json: cannot unmarshal array into an object"},
        {R"({"connection":{"port":"5432"}})", "json: cannot unmarshal string into field \"port\" of type int"},
        {R"({"connection_uris":"postgresql://x"})",
         "json: cannot unmarshal string into field \"connection_uris\" of type array"},
        {R"({"branches":[{"connection_uris":[7]}]})",
         "json: cannot unmarshal number into field \"connection_uris\" of type object"},
    };
    for (const auto& c : cases) {
        auto decoded = db::neon::decodeCreateProjectResponse(c.body);
        ASSERT_FALSE(decoded) << c.body;
        EXPECT_EQ(decoded.error().message(), c.message);
    }
}

TEST(NeonNames, EnvironmentVariableAndBinding) {
    struct Case {
        const char* name;
        const char* envVar;
        const char* binding;
    } cases[] = {
        {"my-app-db", "MY_APP_DB_DATABASE_URL", "My-app-db"},
        {"mydb", "MYDB_DATABASE_URL", "Mydb"},
        {"orders-db", "ORDERS_DB_DATABASE_URL", "Orders-db"},
        {"my-database", "MY_DATABASE_DATABASE_URL", "MYDB"},
        {"abcdefghij", "ABCDEFGHIJ_DATABASE_URL", "Abcdefghij"},
        {"abcdefghijk", "ABCDEFGHIJK_DATABASE_URL", "ABDB"},
        {"X", "X_DATABASE_URL", "X"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::neon::EnvVarName(c.name), c.envVar) << c.name;
        EXPECT_EQ(db::neon::BindingName(c.name), c.binding) << c.name;
    }
}

class NeonClientTest : public ::testing::Test {
protected:
    testsupport::PlatformServer neonApi;
    std::unique_ptr<ScopedEnv> url;
    void SetUp() override { url = std::make_unique<ScopedEnv>("NEON_API_URL", (neonApi.url() + "/").c_str()); }
};

TEST_F(NeonClientTest, ConnectionStringSourcesInOrder) {
    struct Case {
        const char* label;
        const char* body;
        const char* want;
    } cases[] = {
        {"top-level URI first",
         R"({"connection_uri":"postgresql://top","connection_uris":[{"connection_uri":"postgresql://list"}]})",
         "postgresql://top"},
        {"first list element",
         R"({"connection_uri":"","connection_uris":[{"connection_uri":"postgresql://first"},{"connection_uri":"postgresql://second"}]})",
         "postgresql://first"},
        {"an empty first element skips the list for the branches",
         R"({"connection_uri":"","connection_uris":[{"connection_uri":""},{"connection_uri":"postgresql://second"}],
             "branches":[{"connection_uris":[]},{"connection_uris":[{"connection_uri":""},{"connection_uri":"postgresql://branch"}]}]})",
         "postgresql://branch"},
        {"built from the parts",
         R"({"connection":{"host":"ep-1.neon.tech","database_name":"neondb","user":"alex","port":5432},"password":"pw"})",
         "postgresql://alex:pw@ep-1.neon.tech:5432/neondb"},
        {"user and password are percent-encoded",
         R"({"connection":{"host":"ep-1.neon.tech","database_name":"neondb","user":"a@b","port":5432},"password":"p@ss/w:rd%?#"})",
         "postgresql://a%40b:p%40ss%2Fw%3Ard%25%3F%23@ep-1.neon.tech:5432/neondb"},
        {"password only inside the connection",
         R"({"connection":{"host":"ep-1.neon.tech","database_name":"neondb","user":"alex","port":5432,"password":"pw"}})",
         ""},
        {"no host", R"({"connection":{"user":"alex","port":5432},"password":"pw"})", ""},
        {"nothing", R"({"project":{"id":"p1"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        neonApi.respond("POST", "/api/v2/projects", {201, c.body});
        auto created = db::neon::Client("k").CreateProject("db", "r");
        ASSERT_TRUE(created) << created.error().message();
        EXPECT_EQ(created->GetConnectionString(), c.want);
    }
}

TEST_F(NeonClientTest, CreateProjectSendsTheRequestAndDecodesA201) {
    neonApi.respond(
        "POST", "/api/v2/projects",
        {201, R"({"project":{"id":"p-1","region_id":"aws-us-west-2"},"connection_uri":"postgresql://u:p@h/db"})"});
    auto created = db::neon::Client("neon-key-1").CreateProject("my-app-db", "aws-us-west-2");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->project.ID, "p-1");
    EXPECT_EQ(created->GetConnectionString(), "postgresql://u:p@h/db");

    auto request = neonApi.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v2/projects");
    EXPECT_EQ(request.header("Authorization"), "Bearer neon-key-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(request.body),
              nlohmann::json::parse(R"({"project":{"name":"my-app-db","region_id":"aws-us-west-2"}})"));

    ASSERT_TRUE(db::neon::Client("k").CreateProject("", ""));
    EXPECT_EQ(neonApi.lastRequest().body, R"({"project":{}})");
}

TEST_F(NeonClientTest, FailuresCarryStatusAndBody) {
    neonApi.respond("POST", "/api/v2/projects", {400, R"({"message":"region not supported"})"});
    auto refused = db::neon::Client("k").CreateProject("db", "mars-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), R"(API error (400): {"message":"region not supported"})");

    neonApi.respond("POST", "/api/v2/projects", {200, R"({"project":{"id":"p"}})"});
    auto wrongStatus = db::neon::Client("k").CreateProject("db", "r");
    ASSERT_FALSE(wrongStatus);
    EXPECT_EQ(wrongStatus.error().message(), R"(API error (200): {"project":{"id":"p"}})");

    neonApi.respond("POST", "/api/v2/projects", {201, "<html>"});
    auto badBody = db::neon::Client("k").CreateProject("db", "r");
    ASSERT_FALSE(badBody);
    EXPECT_EQ(badBody.error().message().rfind("failed to decode response: parse error", 0), 0u)
        << badBody.error().message();

    ScopedEnv nowhere("NEON_API_URL", ("http://127.0.0.1:" + std::to_string(testsupport::freePort())).c_str());
    auto unreachable = db::neon::Client("k").CreateProject("db", "r");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message().rfind("failed to create project: Post \"http://127.0.0.1:", 0), 0u)
        << unreachable.error().message();

    // A server that stops sending: the project may exist now, and the
    // message says so instead of reading half an answer.
    testsupport::TrickleServer stalled("HTTP/1.1 201 Created\r\nContent-Length: 900\r\n\r\n{", 200);
    ScopedEnv slow({{"NEON_API_URL", stalled.url()}, {"OAKHOLLOW_HTTP_TIMEOUT", std::string("1")}});
    auto timedOut = db::neon::Client("k").CreateProject("db", "r");
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().message(),
              "failed to create project: Post \"" + stalled.url() +
                  "/api/v2/projects\": timed out: no complete answer from 127.0.0.1:" + std::to_string(stalled.port()) +
                  " within 1 s (OAKHOLLOW_HTTP_TIMEOUT sets the limit in seconds); the project may or may not have "
                  "been created: look in the Neon console before trying again");
}

TEST(NeonSettings, KeyAndBaseAddressFromTheEnvironment) {
    {
        ScopedEnv unset("NEON_API_KEY", nullptr);
        auto key = db::neon::GetAPIKeyFromEnv();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(),
                  "NEON_API_KEY environment variable not set. Get your API key from "
                  "https://console.neon.tech/app/settings/api-keys");
        ScopedEnv empty("NEON_API_KEY", "");
        EXPECT_FALSE(db::neon::GetAPIKeyFromEnv());
    }
    ScopedEnv set("NEON_API_KEY", "nk");
    EXPECT_EQ(db::neon::GetAPIKeyFromEnv().value(), "nk");

    ScopedEnv noUrl("NEON_API_URL", nullptr);
    EXPECT_EQ(db::neon::BaseURL(), "https://console.neon.tech");
}

TEST(AddPostgresToConfig, AppendsTheEntryOrRefuses) {
    testsupport::TempDir project;
    testsupport::ScopedChdir in(project.path());

    auto missing = db::neon::addPostgresToConfig("mydb", "MYDB_DATABASE_URL");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "oakhollow.toml not found in current directory");
    EXPECT_EQ(db::neon::addPostgresToConfig("", "_DATABASE_URL").error().message(), "database name cannot be empty");

    project.write("oakhollow.toml", "name = \"shop\"\n");
    ASSERT_TRUE(db::neon::addPostgresToConfig("my-app-db", "MY_APP_DB_DATABASE_URL"));
    EXPECT_EQ(project.read("oakhollow.toml"),
              "name = \"shop\"\n"
              "\n\n"
              "# Neon Postgres Database\n"
              "[[postgres_databases]]\n"
              "binding = \"My-app-db\"\n"
              "connection_string = \"$MY_APP_DB_DATABASE_URL\"\n"
              "pool_size = 10\n");

    // A quote would end the value early and let the rest of the name
    // become TOML of its own.
    auto injected = db::neon::addPostgresToConfig("x\"\nmain = \"evil.ts", "X_DATABASE_URL");
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(),
              "database name \"x\\\"\\nmain = \\\"evil.ts\" cannot be written to oakhollow.toml");
    EXPECT_EQ(project.read("oakhollow.toml").find("evil"), std::string::npos);
}

}  // namespace
