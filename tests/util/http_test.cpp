#include "util/http.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "support/platform_server.hpp"

namespace {

TEST(EncodeMultipartTest, WritesFieldsAndFilesWithAFreshBoundary) {
    std::vector<util::FormPart> parts = {
        {"env", "staging", "", ""},
        {"we\"ird", "a\r\nb", "", ""},
        {"worker", std::string("x\0y", 3), "worker.js", "application/octet-stream"},
    };
    auto [body, boundary] = util::encodeMultipart(parts);
    EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9a-f]{60}"))) << boundary;
    std::string expected =
        "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"env\"\r\n\r\nstaging\r\n" + "--" + boundary +
        "\r\n" + "Content-Disposition: form-data; name=\"we\\\"ird\"\r\n\r\na\r\nb\r\n" + "--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"worker\"; filename=\"worker.js\"\r\n" +
        "Content-Type: application/octet-stream\r\n\r\n" + std::string("x\0y", 3) + "\r\n" + "--" + boundary + "--\r\n";
    EXPECT_EQ(body, expected);
    EXPECT_NE(util::encodeMultipart(parts).second, boundary);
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

}  // namespace
