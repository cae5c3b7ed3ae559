#include "util/http.hpp"

#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "support/platform_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/trickle_server.hpp"

namespace {

using testsupport::RawHttpServer;

std::string redirectTo(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpDoTest, SendsAFormAsMultipartPartsTheServerReadsBack) {
    testsupport::PlatformServer server;
    server.respond("POST", "/upload", {200, "ok", "text/plain"});
    util::HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/upload";
    request.form = {
        {"env", "staging", "", ""},
        {"note", "a\r\n--b", "", ""},
        {"worker", std::string("x\0y\r\n", 5), "worker.js", ""},
    };
    auto response = util::httpDo(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);

    auto req = server.lastRequest();
    EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << req.header("Content-Type");
    ASSERT_EQ(req.parts.size(), 3u);
    const std::tuple<std::string, std::string, std::string, std::string> expected[] = {
        {"env", "", "", "staging"},
        {"note", "", "", "a\r\n--b"},
        {"worker", "worker.js", "application/octet-stream", std::string("x\0y\r\n", 5)},
    };
    for (size_t i = 0; i < req.parts.size(); ++i) {
        const auto& [name, fileName, type, content] = expected[i];
        EXPECT_EQ(req.parts[i].name, name);
        EXPECT_EQ(req.parts[i].fileName, fileName);
        EXPECT_EQ(req.parts[i].contentType, type);
        EXPECT_EQ(req.parts[i].content, content) << name;
    }
}

TEST(HttpDoTest, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
    testsupport::PlatformServer server;
    server.respond("PUT", "/things/1", {418, "teapot", "text/plain"});
    util::HttpRequest request;
    request.method = "PUT";
    request.url = server.url() + "/things/1?x=1";
    request.headers = {{"X-Test", "yes"}};
    request.body = "payload";
    auto response = util::httpDo(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 418);
    EXPECT_EQ(response->body, "teapot");
    bool sawType = false;
    for (const auto& h : response->headers) sawType |= (h.first == "Content-Type" && h.second == "text/plain");
    EXPECT_TRUE(sawType);

    auto req = server.lastRequest();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.query, "x=1");
    EXPECT_EQ(req.header("X-Test"), "yes");
    EXPECT_EQ(req.body, "payload");
    // Nothing we did not ask for: no form type, no "Expect: 100-continue".
    EXPECT_FALSE(req.hasHeader("Content-Type"));
    EXPECT_FALSE(req.hasHeader("Expect"));
}

TEST(HttpDoTest, NoAnswerReadsLikeGo) {
    util::HttpRequest request;
    request.method = "DELETE";
    request.url = "http://127.0.0.1:1/x";
    auto response = util::httpDo(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message().rfind("Delete \"http://127.0.0.1:1/x\": ", 0), 0u)
        << response.error().message();
}

TEST(HttpDoTest, RedirectsCarryCredentialsOnlyToTheSameOrigin) {
    struct Case {
        const char* label;
        int status;
        bool sameOrigin;
        std::string method;  // of the second request
        bool credentials;    // still sent to the target
        bool body;           // still sent to the target
    } cases[] = {
        {"307 to another port", 307, false, "POST", false, true},
        {"308 to another port", 308, false, "POST", false, true},
        {"302 to another port", 302, false, "GET", false, false},
        {"307 to the same origin", 307, true, "POST", true, true},
        {"303 to the same origin", 303, true, "GET", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawHttpServer target({kOk});
        // The first server answers with the redirect, then (for the same
        // origin) with the final answer.
        std::vector<std::string> replies = {redirectTo(c.status, c.sameOrigin ? "/next" : target.url() + "/next"), kOk};
        RawHttpServer origin(replies);
        util::HttpRequest request;
        request.method = "POST";
        request.url = origin.url() + "/start";
        request.headers = {{"X-API-Key", "oa_key"}, {"api-key", "azure"}, {"Authorization", "Bearer sk"},
                           {"Cookie", "s=1"},       {"X-Trace", "t1"},    {"Content-Type", "application/json"}};
        request.body = "{}";
        auto response = util::httpDo(request);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "ok");

        auto followed = c.sameOrigin ? origin.requests().at(1) : target.requests().at(0);
        EXPECT_EQ(followed.requestLine, c.method + " /next HTTP/1.1");
        EXPECT_EQ(followed.header("X-Trace"), "t1");
        for (const char* name : {"X-API-Key", "api-key", "Authorization", "Cookie"}) {
            EXPECT_EQ(followed.hasHeader(name), c.credentials) << name;
        }
        EXPECT_EQ(followed.body, c.body ? "{}" : "");
        EXPECT_EQ(followed.hasHeader("Content-Type"), c.body);
    }
}

TEST(HttpDoTest, RedirectRules) {
    struct Case {
        const char* from;
        const char* to;
        util::RedirectRule rule;
    } cases[] = {
        {"https://api.example/a", "http://api.example/a", util::RedirectRule::Refuse},
        {"https://api.example/a", "https://API.example:443/b", util::RedirectRule::KeepCredentials},
        {"http://api.example/a", "http://api.example:80/b?x", util::RedirectRule::KeepCredentials},
        {"http://api.example/a", "https://api.example/a", util::RedirectRule::DropCredentials},
        {"https://api.example/a", "https://evil.example/a", util::RedirectRule::DropCredentials},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", util::RedirectRule::DropCredentials},
        {"https://api.example/a", "https://api.example.evil/a", util::RedirectRule::DropCredentials},
        {"https://api.example/a", "not a url", util::RedirectRule::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(util::redirectRule(c.from, c.to), c.rule);
    }
}

TEST(HttpDoTest, RedirectLoopsStop) {
    RawHttpServer loop({redirectTo(302, "/again")});
    util::HttpRequest request;
    request.url = loop.url() + "/start";
    auto response = util::httpDo(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Get \"" + loop.url() + "/again\": stopped after 10 redirects");
    EXPECT_EQ(loop.requests().size(), 11u);
}

TEST(HttpDoTest, HeadersWithControlCharactersAreRefusedBeforeSending) {
    RawHttpServer server({kOk});
    struct Case {
        std::string name;
        std::string value;
        std::string reason;
    } cases[] = {
        {"X-API-Key", "oa_key\r\nX-Injected: 1",
         "invalid value for header \"X-API-Key\": control characters are not allowed"},
        {"api-key", "k\n", "invalid value for header \"api-key\": control characters are not allowed"},
        {"x-api-key", std::string("k\0k", 3),
         "invalid value for header \"x-api-key\": control characters are not allowed"},
        {"Authorization", "Bearer \x7f",
         "invalid value for header \"Authorization\": control characters are not allowed"},
        {"X-Bad\r\nName", "v", "invalid header name \"X-Bad\\r\\nName\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        util::HttpRequest request;
        request.method = "POST";
        request.url = server.url() + "/x";
        request.headers = {{c.name, c.value}};
        auto response = util::httpDo(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message(), "Post \"" + server.url() + "/x\": " + c.reason);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpDoTest, ABodyCutShortKeepsWhatWasRead) {
    RawHttpServer shortBody({"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"id\":\"f1\"}"});
    util::HttpRequest request;
    request.url = shortBody.url() + "/x";
    auto response = util::httpDo(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"id\":\"f1\"}");

    // Without a head there is no answer.
    RawHttpServer shortHead({""});
    request.url = shortHead.url() + "/x";
    auto failed = util::httpDo(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("Get \"" + shortHead.url() + "/x\": ", 0), 0u) << failed.error().message();
}

// A server that sends a byte a second never finishes: the call ends at its
// limit and says so, naming the host and the limit, whether or not the
// answer's headers had come.
TEST(HttpDoTest, AStalledServerIsATimeOut) {
    testsupport::ScopedEnv env("OAKHOLLOW_HTTP_TIMEOUT", nullptr);
    struct Case {
        const char* label;
        std::string head;
    } cases[] = {
        {"after the headers", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{"},
        {"within the headers", "HTTP/1.1 200 OK\r\nContent-Type: app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TrickleServer server(c.head, 200);
        util::HttpRequest request;
        request.method = "POST";
        request.url = server.url() + "/v2/projects";
        request.timeoutMs = 1000;
        auto response = util::httpDo(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message(),
                  "Post \"" + server.url() + "/v2/projects\": timed out: no complete answer from 127.0.0.1:" +
                      std::to_string(server.port()) + " within 1 s (OAKHOLLOW_HTTP_TIMEOUT sets the limit in seconds)");
        EXPECT_TRUE(util::isTimeout(util::Error::wrap("context", response.error())));
    }
    EXPECT_FALSE(util::isTimeout(util::Error("Post \"http://h/\": connection refused")));
}

TEST(HttpDoTest, PathsAreSentAsWritten) {
    RawHttpServer server({kOk});
    util::HttpRequest request;
    request.url = server.url() + "/api/functions/../../admin/./x";
    ASSERT_TRUE(util::httpDo(request));
    EXPECT_EQ(server.requests().at(0).requestLine, "GET /api/functions/../../admin/./x HTTP/1.1");
}

TEST(HttpDoTest, MessagesHideUserInformation) {
    util::HttpRequest request;
    request.url = "http://me:hunter2@127.0.0.1:1/x";
    auto response = util::httpDo(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message().rfind("Get \"http://***@127.0.0.1:1/x\": ", 0), 0u)
        << response.error().message();
    EXPECT_EQ(response.error().message().find("hunter2"), std::string::npos);
}

TEST(RedactURLTest, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:pw@host:8080/path", "http://***@host:8080/path"},
        {"https://token@host/p?q=a@b", "https://***@host/p?q=a@b"},
        {"https://u:p@ss@host/", "https://***@host/"},
        {"http://u:pa/ss@host/x", "http://***@host/x"},
        {"http://u:pa#ss@host/x", "http://***@host/x"},
        {"http://host:8080/users/a@b", "http://host:8080/users/a@b"},
        {"http://host/path", "http://host/path"},
        {"no scheme", "no scheme"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::redactURL(c.in), c.out) << c.in;
}

TEST(EscapePathSegmentTest, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"stripe-checkout_v1.2~x", "stripe-checkout_v1.2~x"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...x", "...x"},
        {"a b?c#d&e=f%", "a%20b%3Fc%23d%26e%3Df%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::escapePathSegment(c.in), c.out) << c.in;
    EXPECT_EQ(util::escapeQueryValue("a&b=c#d"), "a%26b%3Dc%23d");
}

}  // namespace
