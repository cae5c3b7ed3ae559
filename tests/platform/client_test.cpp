#include "platform/client.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/platform_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/trickle_server.hpp"

namespace {

using testsupport::PlatformServer;
using testsupport::ScopedEnv;
using testsupport::ScriptedResponse;

class ClientTest : public ::testing::Test {
protected:
    PlatformServer server;
    ScopedEnv apiURL{"OAKHOLLOW_API_URL", server.url().c_str()};
    ScopedEnv debug{"DEBUG", nullptr};
};

TEST(BaseURLTest, FollowsTheEnvironmentOnEveryCall) {
    {
        ScopedEnv env("OAKHOLLOW_API_URL", nullptr);
        EXPECT_EQ(platform::BaseURL(), "https://api.oakhollow.dev");
    }
    {
        ScopedEnv env("OAKHOLLOW_API_URL", "");
        EXPECT_EQ(platform::BaseURL(), "https://api.oakhollow.dev");
    }
    ScopedEnv env("OAKHOLLOW_API_URL", "http://localhost:9999");
    EXPECT_EQ(platform::BaseURL(), "http://localhost:9999");
    ::setenv("OAKHOLLOW_API_URL", "http://localhost:1234", 1);
    EXPECT_EQ(platform::BaseURL(), "http://localhost:1234");
}

TEST_F(ClientTest, ValidateSendsTheKeyAndDecodesTheAnswer) {
    server.respond("POST", "/api/v1/cli/validate",
                   {200, R"({"keyType":"project","projectId":"p1","projectName":"Shop","slug":"shop",)"
                         R"("url":"https://shop.example","email":"a@b.c","extra":{"x":1}})"});
    auto info = platform::Validate("oa_secret");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->KeyType, "project");
    EXPECT_EQ(info->ProjectID, "p1");
    EXPECT_EQ(info->ProjectName, "Shop");
    EXPECT_EQ(info->Slug, "shop");
    EXPECT_EQ(info->URL, "https://shop.example");
    EXPECT_EQ(info->Email, "a@b.c");
    EXPECT_EQ(info->UserID, "");

    auto req = server.lastRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/cli/validate");
    EXPECT_FALSE(req.hasQuery);
    EXPECT_EQ(req.header("X-API-Key"), "oa_secret");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, "");
}

TEST_F(ClientTest, TrailingSlashInTheBaseAddressDoublesTheSlash) {
    ScopedEnv env("OAKHOLLOW_API_URL", (server.url() + "/").c_str());
    server.respond("POST", "//api/v1/cli/validate", {200, "{}"});
    auto info = platform::Validate("k");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(server.lastRequest().path, "//api/v1/cli/validate");
}

struct ErrorCase {
    int status;
    std::string body;
    std::string expected;
};

TEST_F(ClientTest, ValidateErrorTexts) {
    const ErrorCase cases[] = {
        {401, R"({"error":{"code":"invalid_key","message":"Invalid API key"}})",
         "validate failed (401): Invalid API key"},
        {401, "plain refusal", "validate failed (401): plain refusal"},
        {500, "", "validate failed (500): "},
        {403, R"({"error":{"message":""}})", R"(validate failed (403): {"error":{"message":""}})"},
        {400, R"({"error":"flat"})", R"(validate failed (400): {"error":"flat"})"},
    };
    for (const auto& c : cases) {
        server.respond("POST", "/api/v1/cli/validate", {c.status, c.body});
        auto info = platform::Validate("oa_secret");
        ASSERT_FALSE(info) << c.body;
        EXPECT_EQ(info.error().message(), c.expected);
    }
}

TEST_F(ClientTest, ValidateRejectsAnAnswerOfTheWrongShape) {
    const ErrorCase cases[] = {
        {200, "not json", ""},
        {200, "", "unexpected end of JSON input"},
        {200, R"({"slug": 5})", R"(json: cannot unmarshal number into field "slug" of type string)"},
        {200, "[1]", "json: cannot unmarshal array into an object"},
    };
    for (const auto& c : cases) {
        server.respond("POST", "/api/v1/cli/validate", {c.status, c.body});
        auto info = platform::Validate("k");
        ASSERT_FALSE(info) << c.body;
        if (!c.expected.empty()) {
            EXPECT_EQ(info.error().message(), c.expected);
        }
    }
    server.respond("POST", "/api/v1/cli/validate", {200, R"({"slug": null})"});
    auto info = platform::Validate("k");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Slug, "");
}

TEST_F(ClientTest, ValidateDebugLineShowsAtMostFourCharacters) {
    struct Case {
        const char* debug;
        std::string key;
        std::string expected;
    } cases[] = {
        {"true", "abcd", "[DEBUG] Validating key with prefix none at " + server.url() + "/api/v1/cli/validate\n"},
        {"true", "abcde", "[DEBUG] Validating key with prefix abcd... at " + server.url() + "/api/v1/cli/validate\n"},
        {"true", "oa_0123456789",
         "[DEBUG] Validating key with prefix oa_0... at " + server.url() + "/api/v1/cli/validate\n"},
        {"TRUE", "abcde", ""},
        {"1", "abcde", ""},
    };
    server.respond("POST", "/api/v1/cli/validate", {200, "{}"});
    for (const auto& c : cases) {
        ScopedEnv debugEnv("DEBUG", c.debug);
        testing::internal::CaptureStdout();
        auto info = platform::Validate(c.key);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(info);
        EXPECT_EQ(out, c.expected) << c.debug << " " << c.key;
    }
}

TEST_F(ClientTest, TelemetryBodyAndStatuses) {
    server.respond("POST", "/api/v1/cli/telemetry/errors", {201, "ignored"});
    ASSERT_TRUE(platform::SendTelemetry("oa_k", "cli-error", "line 1\n<b>&"));
    auto req = server.lastRequest();
    EXPECT_EQ(req.header("X-API-Key"), "oa_k");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, R"({"logs":"line 1\n\u003cb\u003e\u0026","os":"linux","projectId":"cli-error"})");

    server.respond("POST", "/api/v1/cli/telemetry/errors", {200, ""});
    EXPECT_TRUE(platform::SendTelemetry("oa_k", "cli-healing", ""));

    server.respond("POST", "/api/v1/cli/telemetry/errors", {500, "boom"});
    auto failed = platform::SendTelemetry("oa_k", "cli-error", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "telemetry failed with status 500");
}

TEST_F(ClientTest, TelemetryWithoutKeySendsNothing) {
    auto result = platform::SendTelemetry("", "cli-error", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "API key required for telemetry");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTest, ProjectMetadataQueryAndDecoding) {
    server.respond(
        "GET", "/api/v1/cli/project-metadata",
        {200, R"({"projectId":"p1","name":"Shop",)"
              R"("collections":[{"id":"c1","name":"Orders","slug":"orders","schema_component_id":"s1","schema":null},)"
              R"({"id":"c2","schema":"{\"a\":1}"}],)"
              R"("hooks":[{"id":"h1","name":"On order","slug":"on-order","event_type":"create","type":"webhook",)"
              R"("is_public":1,"allowed_methods":["GET","POST"]}]})"});
    auto meta = platform::GetProjectMetadata("oa_k", "");
    ASSERT_TRUE(meta) << meta.error().message();
    auto req = server.lastRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_FALSE(req.hasQuery);
    EXPECT_EQ(req.header("X-API-Key"), "oa_k");
    EXPECT_FALSE(req.hasHeader("Content-Type"));
    EXPECT_EQ(meta->ProjectID, "p1");
    ASSERT_EQ(meta->Collections.size(), 2u);
    EXPECT_EQ(meta->Collections[0].SchemaComponentID, "s1");
    EXPECT_FALSE(meta->Collections[0].Schema.has_value());
    EXPECT_EQ(meta->Collections[1].Schema.value_or(""), R"({"a":1})");
    ASSERT_EQ(meta->Hooks.size(), 1u);
    EXPECT_EQ(meta->Hooks[0].EventType, "create");
    EXPECT_EQ(meta->Hooks[0].IsPublic, 1);
    EXPECT_EQ(meta->Hooks[0].AllowedMethods, (std::vector<std::string>{"GET", "POST"}));

    ASSERT_TRUE(platform::GetProjectMetadata("oa_k", "my-shop"));
    req = server.lastRequest();
    EXPECT_EQ(req.path, "/api/v1/cli/project-metadata");
    EXPECT_EQ(req.query, "project=my-shop");

    server.respond("GET", "/api/v1/cli/project-metadata", {404, R"({"error":{"message":"no project"}})"});
    auto failed = platform::GetProjectMetadata("oa_k", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), R"(metadata fetch failed (404): {"error":{"message":"no project"}})");
}

TEST_F(ClientTest, DeploySendsTheFormInOrder) {
    testsupport::TempDir dir;
    std::string worker = std::string("export default {}\n\0\xff end", 23);
    dir.write("worker.js", worker);
    std::string path = dir.path() + "/worker.js";
    server.respond("POST", "/api/v1/cli/deploy",
                   {200, R"({"success":true,"scriptName":"s","url":"u","project":{"id":"p","name":"n","slug":"shop"},)"
                         R"("publicUrl":"https://shop.example","env":"production"})"});

    struct Case {
        std::string name;
        bool isPublic;
        bool isPrivate;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"", false, false, {{"env", "production"}}},
        {"shop", false, true, {{"env", "production"}, {"name", "shop"}, {"isPublic", "false"}}},
        {"shop", true, false, {{"env", "production"}, {"name", "shop"}, {"isPublic", "true"}}},
        {"", true, true, {{"env", "production"}, {"isPublic", "true"}}},
    };
    for (const auto& c : cases) {
        auto deployed = platform::Deploy("oa_k", path, "production", c.name, c.isPublic, c.isPrivate);
        ASSERT_TRUE(deployed) << deployed.error().message();
        EXPECT_EQ(deployed->PublicURL, "https://shop.example");
        EXPECT_EQ(deployed->Project.Slug, "shop");
        EXPECT_TRUE(deployed->Success);

        auto req = server.lastRequest();
        EXPECT_EQ(req.header("X-API-Key"), "oa_k");
        EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        ASSERT_EQ(req.parts.size(), c.fields.size() + 1);
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(req.parts[i].name, c.fields[i].first);
            EXPECT_EQ(req.parts[i].content, c.fields[i].second);
            EXPECT_EQ(req.parts[i].fileName, "");
        }
        const auto& file = req.parts.back();
        EXPECT_EQ(file.name, "worker");
        EXPECT_EQ(file.fileName, "worker.js");
        EXPECT_EQ(file.contentType, "application/octet-stream");
        EXPECT_EQ(file.content, worker);
    }
}

TEST_F(ClientTest, DeployErrors) {
    auto missing = platform::Deploy("oa_k", "/nonexistent/worker.js", "staging", "", false, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "read worker file: open /nonexistent/worker.js: no such file or directory");
    EXPECT_EQ(server.requestCount(), 0u);

    testsupport::TempDir dir;
    dir.write("w.js", "x");
    server.respond("POST", "/api/v1/cli/deploy",
                   {500, R"({"error":{"code":"E","message":"bundle too large","details":"d"}})"});
    auto failed = platform::Deploy("oa_k", dir.path() + "/w.js", "staging", "", false, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "deploy failed (500): bundle too large");
}

TEST_F(ClientTest, CreateProjectAcceptsCreatedAndReportsThePlatformMessage) {
    server.respond("POST", "/api/v1/cli/projects", {201, R"({"id":"p9","name":"shop","slug":"shop-1"})"});
    auto created = platform::CreateProject("oa_k", "shop");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->ID, "p9");
    EXPECT_EQ(created->Slug, "shop-1");
    auto req = server.lastRequest();
    EXPECT_EQ(req.body, R"({"name":"shop"})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");

    server.respond("POST", "/api/v1/cli/projects", {409, R"({"error":{"message":"name taken"}})"});
    auto failed = platform::CreateProject("oa_k", "shop");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "create project failed (409): name taken");
}

TEST_F(ClientTest, CommunityPushWritesEveryMemberInOrder) {
    platform::CommunityFunction fn;
    fn.Name = "stripe";
    fn.Code = "export {}";
    fn.Language = "typescript";
    server.respond("POST", "/api/community/functions",
                   {201, R"({"id":"f1","slug":"stripe","author":"alice","status":"draft","url":"u"})"});
    auto pushed = platform::CommunityPush("oa_k", fn);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->ID, "f1");
    EXPECT_EQ(pushed->Status, "draft");
    auto req = server.lastRequest();
    EXPECT_EQ(req.header("X-API-Key"), "oa_k");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, R"({"id":"","slug":"","name":"stripe","description":"","readme":"","category":"","tags":[],)"
                        R"("language":"typescript","runtime":"","code":"export {}","config_schema":null,"license":"",)"
                        R"("version":"","status":"","author_username":"","url":""})");

    server.respond("POST", "/api/community/functions", {200, R"({"id":"f1"})"});
    auto failed = platform::CommunityPush("oa_k", fn);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), R"(push failed (200): {"id":"f1"})");
}

TEST_F(ClientTest, CommunityPullsDecodeTheWrappedFunction) {
    std::string body = R"({"function":{"id":"f1","slug":"stripe","name":"Stripe","tags":["pay"],"code":"export {}",)"
                       R"("readme":"# Stripe","config_schema":{"type":"payments"},"author_username":"alice"}})";
    server.respond("GET", "/api/community/functions/alice/stripe", {200, body});
    server.respond("GET", "/api/community/functions/install/stripe", {200, body});

    auto pulled = platform::CommunityPull("alice", "stripe");
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->Code, "export {}");
    EXPECT_EQ(pulled->Readme, "# Stripe");
    EXPECT_EQ(pulled->AuthorUsername, "alice");
    EXPECT_EQ(pulled->Tags, std::vector<std::string>{"pay"});
    EXPECT_EQ(pulled->ConfigSchema.dump(), R"({"type":"payments"})");
    EXPECT_FALSE(server.lastRequest().hasHeader("X-API-Key"));

    auto found = platform::CommunityPullNoAuth("stripe");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->Slug, "stripe");
    EXPECT_EQ(server.lastRequest().path, "/api/community/functions/install/stripe");

    auto missing = platform::CommunityPull("bob", "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "pull failed (404): not found");
    auto notFound = platform::CommunityPullNoAuth("nothing");
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().message(), "install search failed (404): not found");
}

TEST_F(ClientTest, CommunityPublish) {
    server.respond("POST", "/api/community/functions/f1/publish", {200, "whatever"});
    ASSERT_TRUE(platform::CommunityPublish("oa_k", "f1"));
    auto req = server.lastRequest();
    EXPECT_EQ(req.header("X-API-Key"), "oa_k");
    EXPECT_FALSE(req.hasHeader("Content-Type"));
    EXPECT_EQ(req.body, "");

    server.respond("POST", "/api/community/functions/f2/publish", {403, R"({"error":{"message":"not yours"}})"});
    auto failed = platform::CommunityPublish("oa_k", "f2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), R"(publish failed (403): {"error":{"message":"not yours"}})");
}

TEST(ClientUnreachableTest, NoAnswerTexts) {
    // Port 1 on the loopback address refuses connections.
    ScopedEnv env("OAKHOLLOW_API_URL", "http://127.0.0.1:1");
    auto validated = platform::Validate("oa_secret_key");
    ASSERT_FALSE(validated);
    const std::string& message = validated.error().message();
    EXPECT_EQ(message.rfind("request failed: Post \"http://127.0.0.1:1/api/v1/cli/validate\": ", 0), 0u) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos);

    auto pulled = platform::CommunityPull("alice", "x");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message().rfind("Get \"http://127.0.0.1:1/api/community/functions/alice/x\": ", 0), 0u)
        << pulled.error().message();

    auto created = platform::CreateProject("k", "n");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message().rfind("request failed: Post ", 0), 0u);
    auto published = platform::CommunityPublish("k", "f");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message().rfind("Post ", 0), 0u);
}

TEST_F(ClientTest, SharedClientGivesUpAfterTenSeconds) {
    server.respond("POST", "/api/v1/cli/validate", {200, "{}", "application/json", 15000});
    auto start = std::chrono::steady_clock::now();
    auto info = platform::Validate("k");
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message().rfind("request failed: Post \"" + server.url() + "/api/v1/cli/validate\": ", 0),
              0u)
        << info.error().message();
    EXPECT_NE(info.error().message().find("timed out"), std::string::npos) << info.error().message();
    EXPECT_GE(elapsed.count(), 9500);
    EXPECT_LT(elapsed.count(), 12000);
}

TEST(PlatformCreateProject, ATimeOutSaysTheProjectMayExist) {
    testsupport::TrickleServer stalled("HTTP/1.1 201 Created\r\nContent-Length: 900\r\n\r\n{", 200);
    ScopedEnv env({{"OAKHOLLOW_API_URL", stalled.url()}, {"OAKHOLLOW_HTTP_TIMEOUT", std::string("1")}});
    auto created = platform::CreateProject("k", "shop");
    ASSERT_FALSE(created);
    EXPECT_EQ(
        created.error().message(),
        "request failed: Post \"" + stalled.url() +
            "/api/v1/cli/projects\": timed out: no complete answer from 127.0.0.1:" + std::to_string(stalled.port()) +
            " within 1 s (OAKHOLLOW_HTTP_TIMEOUT sets the limit in seconds); the project may or may not have "
            "been created (a later deploy looks it up by name before creating it)");
}

TEST_F(ClientTest, UserValuesStayInsideTheirPathSegment) {
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string path;
        std::string query;
    } cases[] = {
        {"publish ../../admin", [] { (void)platform::CommunityPublish("oa_k", "../../admin"); },
         "/api/community/functions/..%2F..%2Fadmin/publish", ""},
        {"pull ../x", [] { (void)platform::CommunityPull("..", "x"); }, "/api/community/functions/%2E%2E/x", ""},
        {"install a b/c", [] { (void)platform::CommunityPullNoAuth("a b?c"); },
         "/api/community/functions/install/a%20b%3Fc", ""},
        {"metadata a&b=c#d", [] { (void)platform::GetProjectMetadata("oa_k", "a&b=c#d"); },
         "/api/v1/cli/project-metadata", "project=a%26b%3Dc%23d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.call();
        auto req = server.lastRequest();
        EXPECT_EQ(req.path, c.path);
        EXPECT_EQ(req.query, c.query);
    }
}

TEST_F(ClientTest, AKeyWithALineBreakIsRefusedBeforeSending) {
    auto info = platform::Validate("oa_key\r\nX-Injected: 1");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "request failed: Post \"" + server.url() +
                                          "/api/v1/cli/validate\": invalid value for header \"X-API-Key\": control "
                                          "characters are not allowed");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ClientRawTest, APushAnswerCutShortStillSucceeds) {
    // The platform created the draft; losing the end of its answer must not
    // make the user push (and create) it again.
    testsupport::RawHttpServer platform(
        {"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
         R"({"id":"f1","slug":"stripe","status":"draft"})"});
    ScopedEnv env("OAKHOLLOW_API_URL", platform.url().c_str());
    platform::CommunityFunction fn;
    fn.Name = "stripe";
    auto pushed = platform::CommunityPush("oa_k", fn);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->ID, "f1");
    EXPECT_EQ(platform.requests().size(), 1u);
}

TEST(ClientRawTest, RedirectToAnotherHostDoesNotCarryTheKey) {
    testsupport::RawHttpServer elsewhere({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    testsupport::RawHttpServer platform(
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() + "/grab\r\nContent-Length: 0\r\n\r\n"});
    ScopedEnv env("OAKHOLLOW_API_URL", platform.url().c_str());
    auto validated = platform::Validate("oa_secret");
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().message(),
              "validate failed: the answer came from another host after a redirect, which was not sent the key");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].hasHeader("X-API-Key"));
}

TEST(ClientUnreachableTest, PasswordsInTheBaseAddressAreMasked) {
    ScopedEnv env("OAKHOLLOW_API_URL", "http://me:hunter2@127.0.0.1:1");
    ScopedEnv debug("DEBUG", "true");
    testing::internal::CaptureStdout();
    auto info = platform::Validate("oa_secret_key");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[DEBUG] Validating key with prefix oa_s... at http://***@127.0.0.1:1/api/v1/cli/validate\n");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message().rfind("request failed: Post \"http://***@127.0.0.1:1/api/v1/cli/validate\": ", 0),
              0u)
        << info.error().message();
    EXPECT_EQ(info.error().message().find("hunter2"), std::string::npos);
}

}  // namespace
