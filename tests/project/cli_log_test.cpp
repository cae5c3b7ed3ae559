#include "project/cli_log.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "support/e2e.hpp"

namespace {

TEST(LoggerTest, CreatesDirectoryButNotFile) {
    testsupport::TempDir dir;
    auto logger = project::NewLogger(dir.path());
    ASSERT_TRUE(logger);
    EXPECT_TRUE(dir.exists(".oakhollow/logs"));
    EXPECT_FALSE(dir.exists(".oakhollow/logs/cli.log"));
    EXPECT_EQ(logger->logPath(), dir.path() + "/.oakhollow/logs/cli.log");
    EXPECT_EQ(logger->GetLogContent(), "");
}

TEST(LoggerTest, ErrorAppendsLinesWithTimestampAndLevel) {
    testsupport::TempDir dir;
    auto logger = project::NewLogger(dir.path());
    ASSERT_TRUE(logger);
    logger->Error("healing attempt 1");
    util::Error cause("boom");
    logger->Error("healing attempt 2", &cause);
    std::string content = logger->GetLogContent();
    EXPECT_TRUE(RE2::FullMatch(content,
                               R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] \[ERROR\] healing attempt 1\n)"
                               R"(\[[^\]]+\] \[ERROR\] healing attempt 2: boom\n)"))
        << content;
    struct stat st {};
    ::stat(logger->logPath().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LoggerTest, AbsentLoggerAndUncreatableDirectory) {
    EXPECT_EQ(project::GetLogContent(std::nullopt), "");
    testsupport::TempDir dir;
    dir.write("blocker", "a file where the directory should go");
    auto logger = project::NewLogger(dir.path() + "/blocker");
    ASSERT_FALSE(logger);
    EXPECT_EQ(logger.error().message().rfind("failed to create log directory: ", 0), 0u);
}

}  // namespace

TEST(RedactArgsTest, HidesTheValueOfSecretsSetWhereverTheFlagsStand) {
    struct Row {
        std::vector<std::string> args;
        std::string shown;
    } rows[] = {
        {{"oakhollow", "secrets", "set", "TOKEN", "s3cret"}, "oakhollow secrets set TOKEN ***"},
        {{"oakhollow", "secrets", "set", "--env", "staging", "TOKEN", "s3cret"},
         "oakhollow secrets set --env staging TOKEN ***"},
        {{"oakhollow", "secrets", "set", "TOKEN", "s3cret", "--env", "staging"},
         "oakhollow secrets set TOKEN *** --env staging"},
        {{"oakhollow", "secrets", "--env=staging", "set", "TOKEN", "s3cret"},
         "oakhollow secrets --env=staging set TOKEN ***"},
        {{"oakhollow", "secrets", "set", "TOKEN", "--", "-starts-with-dash"}, "oakhollow secrets set TOKEN -- ***"},
        {{"oakhollow", "secrets", "set", "TOKEN", "-starts-with-dash"}, "oakhollow secrets set TOKEN ***"},
        {{"oakhollow", "secrets", "set", "TOKEN", "one", "two"}, "oakhollow secrets set TOKEN *** ***"},
        {{"oakhollow", "secrets", "set", "TOKEN"}, "oakhollow secrets set TOKEN"},
        {{"oakhollow", "secrets", "list", "--env", "staging"}, "oakhollow secrets list --env staging"},
        {{"oakhollow", "ai", "secrets", "set", "x"}, "oakhollow ai secrets set x"},
        {{"oakhollow"}, "oakhollow"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(project::commandLineText(row.args), row.shown);
    }
}

TEST(RedactArgsTest, MessagesQuotingASecretValueAreRedactedToo) {
    const std::vector<std::string> args = {"oakhollow", "secrets", "set", "TOKEN", "-xyz-value"};
    EXPECT_EQ(project::redactText("unknown shorthand flag: 'x' in -xyz-value", args),
              "unknown shorthand flag: 'x' in ***");
    EXPECT_EQ(project::redactText("exit status 1", args), "exit status 1");
    EXPECT_EQ(project::redactText("saw hunter2", {"oakhollow", "ai", "hunter2"}), "saw hunter2");
}
