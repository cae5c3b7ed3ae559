// Passwords never reach a message: how they are found in connection strings
// and blanked out of client errors. Against a real server: what the session
// reports about its transaction and the notices it collects. (Statements run
// against a real server in the migration and introspection tests too.)
#include "db/pg_connection.hpp"

#include <gtest/gtest.h>

#include "support/postgres_db.hpp"

namespace {

TEST(PasswordOf, UrlAndKeywordForms) {
    struct Case {
        const char* conn;
        const char* password;
    } cases[] = {
        {"postgres://app:s3cret@db.example:5432/shop", "s3cret"},
        {"postgresql://app:p%40ss@db/shop", "p%40ss"},
        {"postgresql://app:p@ss/w@db/shop", "p@ss/w"},
        {"postgres://app@db/shop", ""},
        {"postgres://db/shop", ""},
        {"host=db user=app password=s3cret dbname=shop", "s3cret"},
        {"host=db password='a b\\'c' dbname=shop", "a b'c"},
        {"host=db mypassword=x dbname=shop", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::pg::passwordOf(c.conn), c.password) << c.conn;
    }
}

TEST(RedactPassword, WholeDecodedAndQuotedPieces) {
    struct Case {
        const char* label;
        const char* message;
        const char* conn;
        const char* want;
    } cases[] = {
        {"the whole string quoted", "bad URI: \"postgresql://u:hunter2@[::1/x\"", "postgresql://u:hunter2@[::1/x",
         "bad URI: \"postgresql://u:****@[::1/x\""},
        {"decoded form", "password p@ss rejected", "postgresql://u:p%40ss@h/x", "password **** rejected"},
        {"a quoted fragment", "invalid percent-encoded token: \"%zz\"", "postgresql://u:ab%zzcd@h/x",
         "invalid percent-encoded token: \"****\""},
        {"no password", "connection refused", "postgresql://u@h/x", "connection refused"},
        {"other quoted text stays", "server at \"127.0.0.1\", port 1 failed", "postgresql://u:pw@127.0.0.1:1/x",
         "server at \"127.0.0.1\", port 1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(db::pg::redactPassword(c.message, c.conn), c.want);
    }
}

TEST(PostgresConnection, RefusesAStringThatCouldBreakOutOfAQuotedValue) {
    // Refused before any server is asked, whichever command the string came from.
    for (const char* conn : {"postgres://u:pw@localhost/app\"\nNODE_OPTIONS=x", "postgres://localhost/a\\b",
                             "host=db password='a\\'b' dbname=x"}) {
        auto session = db::pg::Connection::open(conn);
        ASSERT_FALSE(session) << conn;
        EXPECT_EQ(session.error().message(), "connection string holds a quote, backslash or line break; refusing it");
    }
}

TEST(PostgresSession, TransactionStatusAndNotices) {
    std::string error;
    std::string conn = testsupport::freshPostgresDatabase("pw", &error);
    if (conn.empty()) GTEST_SKIP() << "no PostgreSQL server: " << error;
    auto session = db::pg::Connection::open(conn);
    ASSERT_TRUE(session) << session.error().message();
    using db::pg::TransactionStatus;
    EXPECT_EQ(session->transactionStatus(), TransactionStatus::Unknown);

    ASSERT_TRUE(session->begin());
    EXPECT_EQ(session->transactionStatus(), TransactionStatus::InTransaction);
    // A text that commits on its own leaves the session outside the block.
    ASSERT_TRUE(session->exec("CREATE TABLE t (x INT); COMMIT"));
    EXPECT_EQ(session->transactionStatus(), TransactionStatus::Idle);
    auto committed = session->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "the transaction is no longer open");

    // A failed block is not committed either.
    ASSERT_TRUE(session->begin());
    EXPECT_FALSE(session->exec("SELECT 1/0"));
    EXPECT_EQ(session->transactionStatus(), TransactionStatus::InError);
    EXPECT_FALSE(session->commit());
    EXPECT_EQ(session->transactionStatus(), TransactionStatus::Idle);

    ASSERT_TRUE(session->exec("DO $$ BEGIN RAISE NOTICE 'first'; RAISE WARNING 'second'; END $$"));
    EXPECT_EQ(session->takeNotices(), "NOTICE:  first\nWARNING:  second");
    EXPECT_EQ(session->takeNotices(), "");
}

}  // namespace
