#include "devserver/postgres_url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ValidatePostgresConnectionStringTest, Cases) {
    struct Case {
        std::string conn;
        std::string error;  // empty: valid
    } cases[] = {
        {"postgres://user:secret@localhost:5432/app", ""},
        {"postgresql://localhost/app?sslmode=disable", ""},
        {"POSTGRES://[::1]:5432/app", ""},
        {"postgres://user@db.example.com/app#x", ""},
        {"", "connection string cannot be empty"},
        {"$DATABASE_URL", "connection string contains unresolved environment variables: $DATABASE_URL"},
        {"postgres://app:${PG_PASSWORD}@localhost/app",
         "connection string contains unresolved environment variables: postgres://app:****@localhost/app"},
        {"mysql://localhost/app", "invalid scheme 'mysql': must be 'postgresql://' or 'postgres://'"},
        {"localhost/app", "invalid scheme '': must be 'postgresql://' or 'postgres://'"},
        {"postgres://localhost/", "connection string must include a database name"},
        {"postgres://localhost", "connection string must include a database name"},
        {"postgres:///app", "connection string must include a host"},
        {"postgres://user:pw@:5432/app", "connection string must include a host"},
        {"postgres:app", "connection string must include a host"},
        {"postgres://user:s3cret@localhost:port/app",
         "invalid connection string format: parse \"postgres://user:****@localhost:port/app\": invalid port "
         "\":port\" after host"},
        {"postgres://user:pa ss@localhost/app",
         "invalid connection string format: parse \"postgres://user:****@localhost/app\": net/url: invalid "
         "userinfo"},
        {"postgres://user:p%zzword@localhost/app",
         "invalid connection string format: parse \"postgres://user:****@localhost/app\": net/url: invalid "
         "userinfo"},
        {"postgres://u:pw@local host/app",
         "invalid connection string format: parse \"postgres://u:****@local host/app\": invalid character \" \" "
         "in host name"},
        {"postgres://localhost/a%zzb",
         "invalid connection string format: parse \"postgres://localhost/a%zzb\": invalid URL escape \"%zz\""},
        {"://localhost/app", "invalid connection string format: parse \"://localhost/app\": missing protocol scheme"},
        {"postgres://u:pw@[::1/app",
         "invalid connection string format: parse \"postgres://u:****@[::1/app\": missing ']' in host"},
        {"postgres://localhost/app\n",
         "invalid connection string format: parse \"postgres://localhost/app\\n\": net/url: invalid control "
         "character in URL"},
    };
    for (const auto& c : cases) {
        auto r = devserver::ValidatePostgresConnectionString(c.conn);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.conn;
    }
}

TEST(ValidatePostgresConnectionStringTest, PasswordsNeverAppear) {
    // A password holding characters that end a URL's authority early.
    const char* conns[] = {
        "postgres://user:top/secret@localhost:5432/app",
        "postgres://user:top#secret@localhost:x/app",
        "postgres://user:top?secret@local host/app",
        "mysql://user:topsecret@localhost/app",
    };
    for (const char* conn : conns) {
        auto r = devserver::ValidatePostgresConnectionString(conn);
        ASSERT_FALSE(r) << conn;
        EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    }
}

TEST(MaskConnectionStringTest, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"postgres://user:secret@host/db", "postgres://user:****@host/db"},
        {"postgres://user@host/db", "postgres://user@host/db"},
        {"postgres://host:5432/db", "postgres://host:5432/db"},
        {"postgres://user:@host/db", "postgres://user:****@host/db"},
        {"postgres://u:a@b@host/db", "postgres://u:****@host/db"},
        {"user:secret@host/db", "user:****@host/db"},
        {"$DATABASE_URL", "$DATABASE_URL"},
    };
    for (const auto& c : cases) EXPECT_EQ(devserver::MaskConnectionString(c.in), c.out) << c.in;
}

}  // namespace
