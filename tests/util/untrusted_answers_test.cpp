// Answers from servers and models are outside input: every call has a time
// limit and a size cap, error texts quote only an excerpt, and no text from
// outside reaches the terminal with its control characters.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent/project_path.hpp"
#include "selfheal/edit_path.hpp"
#include "support/e2e.hpp"
#include "support/raw_http_server.hpp"
#include "support/scoped_env.hpp"
#include "tui/proposal.hpp"
#include "util/http.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::RawHttpServer;

// A port that takes connections (the kernel's backlog) but never answers.
struct SilentServer {
    int fd = -1;
    int port = 0;
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads
    // back. listen lets connects complete in the backlog, although nothing ever accepts or
    // replies.
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd); }
};

// Checks the defaults on a plain HttpRequest, then makes two calls that must fail. A silent server
// must stop at the 300 ms limit with a timeout naming the address. A 64 KiB answer must be cut off
// with a message naming the 1024-byte cap. Each case builds both servers but sends to only one.
TEST(AnswerLimitsTest, EveryCallHasATimeLimitAndASizeCap) {
    util::HttpRequest plain;
    EXPECT_EQ(plain.timeoutMs, util::kDefaultHttpTimeoutMs);
    EXPECT_EQ(plain.maxAnswerBytes, util::kDefaultMaxAnswerBytes);

    struct Case {
        const char* label;
        long timeoutMs;
        std::size_t cap;
        bool silent;
        std::string error;  // the end of the error text
    } cases[] = {
        {"a server that never answers", 300, 0, true, "timed out: no complete answer from 127.0.0.1:"},
        {"an answer above the cap", 5000, 1024, false, "answer larger than 1024 bytes"},
    };
    // Content-Length matches the 65536-byte body, so the answer is complete and only the cap can
    // reject it.
    const std::string big = "HTTP/1.1 500 Oops\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SilentServer silent;
        RawHttpServer loud({big});
        util::HttpRequest request;
        request.url = c.silent ? "http://127.0.0.1:" + std::to_string(silent.port) + "/" : loud.url() + "/";
        request.timeoutMs = c.timeoutMs;
        request.maxAnswerBytes = c.cap;
        auto response = util::httpDo(request);
        ASSERT_FALSE(response);
        EXPECT_NE(response.error().message().find(c.error), std::string::npos) << response.error().message();
    }
}

// The variable named by kHttpTimeoutEnv replaces the request's own timeout: "0.3" seconds becomes
// 300 ms. A value that is not a positive plain number is an error that quotes the value. Every
// message starts with the method and the quoted URL.
TEST(AnswerLimitsTest, TheEnvironmentReplacesEveryCallsTimeLimit) {
    SilentServer silent;
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
    struct Case {
        const char* value;
        std::string error;  // the end of the error text
    } cases[] = {
        {"0.3", "within 300 ms (OAKHOLLOW_HTTP_TIMEOUT sets the limit in seconds)"},
        {"soon", "invalid OAKHOLLOW_HTTP_TIMEOUT \"soon\": use a number of seconds such as 30 or 0.5"},
        {"0", "invalid OAKHOLLOW_HTTP_TIMEOUT \"0\": use a number of seconds such as 30 or 0.5"},
        {"-1", "invalid OAKHOLLOW_HTTP_TIMEOUT \"-1\": use a number of seconds such as 30 or 0.5"},
        {"2s", "invalid OAKHOLLOW_HTTP_TIMEOUT \"2s\": use a number of seconds such as 30 or 0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        testsupport::ScopedEnv env(util::kHttpTimeoutEnv, c.value);
        util::HttpRequest request;
        request.url = url;
        // 600'000 ms is ten minutes.
        request.timeoutMs = 600'000;  // replaced: the test would hang otherwise
        auto response = util::httpDo(request);
        ASSERT_FALSE(response);
        const std::string& m = response.error().message();
        EXPECT_EQ(m.rfind("Get \"" + url + "\": ", 0), 0u) << m;
        EXPECT_NE(m.find(c.error), std::string::npos) << m;
    }
}

// bodyExcerpt trims surrounding whitespace and escapes control characters. Past 300 bytes it keeps
// the first 300, then an ellipsis and the full length in bytes.
TEST(AnswerLimitsTest, ErrorTextsQuoteAnExcerpt) {
    struct Case {
        std::string body;
        std::string excerpt;
    } cases[] = {
        {"  {\"error\":\"bad\"}\n", "{\"error\":\"bad\"}"},
        {"line\n\x1b]0;OWNED\x07", "line\\n\\x1b]0;OWNED\\x07"},
        {std::string(1000, 'a'), std::string(300, 'a') + " … (1000 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::bodyExcerpt(c.body), c.excerpt);
}

// The origin answers 307 pointing at the second server, on another port. The request that reaches
// it carries no X-API-Key, and the response is marked with credentialsDropped.
TEST(AnswerLimitsTest, AnAnswerFromAHostThatNeverGotTheKeyIsMarked) {
    RawHttpServer other({"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"valid\":true}"});
    RawHttpServer origin({"HTTP/1.1 307 Moved\r\nLocation: " + other.url() + "/v\r\nContent-Length: 0\r\n\r\n"});
    util::HttpRequest request;
    request.method = "POST";
    request.url = origin.url() + "/validate";
    request.headers = {{"X-API-Key", "oa_secret"}};
    auto response = util::httpDo(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_TRUE(response->credentialsDropped);
    EXPECT_FALSE(other.requests().at(0).hasHeader("X-API-Key"));
}

TEST(TerminalTextTest, ControlCharactersAreShownEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"evil\x1b]0;OWNED\a\x1b[31mRED", "evil\\x1b]0;OWNED\\x07\\x1b[31mRED"},
        {"shop\nDashboard: https://phish.example", "shop\\nDashboard: https://phish.example"},
        {"caf\xc3\xa9 \xe2\x9c\x85", "caf\xc3\xa9 \xe2\x9c\x85"},
        {"bad\xff", "bad\\xff"},
        {"c1\xc2\x9b"
         "31m",
         "c1\\u009b31m"},
        {"del\x7f", "del\\x7f"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::printable(c.text), c.shown);
    EXPECT_EQ(util::printable("a\n\tb\x1b", util::LineBreaks::Keep), "a\n\tb\\x1b");
}

// Whatever a message quotes (a database's error, a file name, a worker's
// name from a project file) reaches the terminal escaped, without the
// caller asking; a child tool's own output is relayed as it is.
TEST(TerminalTextTest, EveryMessageIsEscapedOnItsWayOut) {
    // say and warn escape everything the message quotes, including \r and invalid bytes, but keep
    // the message's newlines and tabs. warn adds its warning prefix and a trailing newline, and
    // sayErr escapes the same way on standard error. relay writes its text unchanged, escape codes
    // included.
    const std::string hostile = "ERROR: relation \x1b]0;OWNED\x07\x1b[2Jx\r\xff";
    testing::internal::CaptureStdout();
    util::say("📦 " + hostile + "\n\tnext line\n");
    util::warn("skipped " + hostile);
    util::relay("\x1b[32mwrangler\x1b[0m\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "📦 ERROR: relation \\x1b]0;OWNED\\x07\\x1b[2Jx\\r\\xff\n\tnext line\n"
              "⚠️  skipped ERROR: relation \\x1b]0;OWNED\\x07\\x1b[2Jx\\r\\xff\n"
              "\x1b[32mwrangler\x1b[0m\r\n");
    testing::internal::CaptureStderr();
    util::sayErr("Error: " + hostile + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: ERROR: relation \\x1b]0;OWNED\\x07\\x1b[2Jx\\r\\xff\n");
}

// shownEditPath shows a path normalised against the project root, so src/../.env is shown as .env.
// A path with control characters is shown escaped, followed by the refusal reason, and
// resolveEditPath rejects it. The proposal view escapes the error text and the instruction text,
// so no raw ESC[8m reaches the output.
TEST(TerminalTextTest, TheProposalViewShowsThePathThatWouldBeWritten) {
    testsupport::TempDir tmp;
    tmp.write("src/index.ts", "export {};\n");
    tmp.write(".env", "DATABASE_URL=postgres://real\n");
    char real[PATH_MAX];
    // realpath resolves any symlinks in the temporary directory's path before it is used as the
    // root.
    ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
    const std::string root = real;
    struct Case {
        std::string path;
        std::string shown;
    } cases[] = {
        {"src/index.ts", "src/index.ts"},
        {"src/../.env", ".env"},
        {"src/index.ts\x1b[8m/../../.env",
         "src/index.ts\\x1b[8m/../../.env (refused: src/index.ts\\x1b[8m/../../.env: refusing a path with control "
         "characters)"},
    };
    for (const auto& c : cases) EXPECT_EQ(selfheal::shownEditPath(root, c.path), c.shown);
    EXPECT_FALSE(selfheal::resolveEditPath(root, "src/index.ts\x1b[8m/../../.env"));

    const auto model = tui::initialModel(util::Error("failed\x1b[2J"), "Fix it\x1b[8m hidden", "--- .env ---\n+ A=1\n");
    const std::string view = model.View();
    EXPECT_NE(view.find("failed\\x1b[2J"), std::string::npos);
    EXPECT_NE(view.find("Fix it\\x1b[8m hidden"), std::string::npos);
    EXPECT_EQ(view.find("\x1b[8m"), std::string::npos);
}

}  // namespace
