#include "db/postgres_url.hpp"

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
        // Resolved already: a '$' is a character of the password.
        {"postgres://app:pa$$w0rd@localhost/app", ""},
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
        // Characters that would break out of a quoted value where the string
        // is written (.env, oakhollow.toml) or shown.
        {"postgres://localhost/app?x=\"", "connection string holds a quote, backslash or line break; refusing it"},
        {"postgres://u:p@localhost/a\\b", "connection string holds a quote, backslash or line break; refusing it"},
        {"postgres://localhost/app?options=\"%0A",
         "connection string holds a quote, backslash or line break; refusing it"},
    };
    for (const auto& c : cases) {
        auto r = db::ValidatePostgresConnectionString(c.conn);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.conn;
    }
}

TEST(ValidatePostgresConnectionStringTest, NoPieceOfAPasswordIsShown) {
    // Passwords holding characters that end a URL's authority early, or
    // sitting in a password= parameter; every message names the fault with
    // the password masked, and no four characters of it appear.
    struct Case {
        std::string conn;
        std::string password;
        std::string error;
    } cases[] = {
        {"postgres://app:CorrectHorse#1@db:5432/prod", "CorrectHorse#1",
         "invalid connection string format: parse \"postgres://app:****@db:5432/prod\": net/url: invalid userinfo"},
        {"postgres://app:Correct?Horse@db:5432/prod", "Correct?Horse",
         "invalid connection string format: parse \"postgres://app:****@db:5432/prod\": net/url: invalid userinfo"},
        {"postgres://app:Correct/Horse@db:5432/prod", "Correct/Horse",
         "invalid connection string format: parse \"postgres://app:****@db:5432/prod\": net/url: invalid userinfo"},
        {"postgres://app:Zq9 Xw#Vy@db/prod", "Zq9 Xw#Vy",
         "invalid connection string format: parse \"postgres://app:****@db/prod\": net/url: invalid userinfo"},
        {"postgres://app:Zq9%Xw#Vy@db/prod", "Zq9%Xw#Vy",
         "invalid connection string format: parse \"postgres://app:****@db/prod\": net/url: invalid userinfo"},
        // The fault lies outside the password: it is still named.
        {"postgres://app:Zq9#Xw@db:port/prod", "Zq9#Xw",
         "invalid connection string format: parse \"postgres://app:****@db:port/prod\": invalid port \":port\" "
         "after host"},
        {"postgres://app@db:x/prod?sslmode=require&password=Zq9$Xw&x=1", "Zq9$Xw",
         "invalid connection string format: parse \"postgres://app@db:x/prod?sslmode=require&password=****&x=1\": "
         "invalid port \":x\" after host"},
        {"postgres://app@db/prod?PASSWORD=Zq9#Xw%zz", "Zq9#Xw%zz",
         "invalid connection string format: parse \"postgres://app@db/prod?PASSWORD=****\": invalid character in "
         "the password parameter"},
        {"host=db password=Zq9$Xw dbname=prod", "Zq9$Xw",
         "invalid scheme '': must be 'postgresql://' or 'postgres://'"},
        {"host=db password='Zq9 $Xw' dbname=prod", "Zq9 $Xw",
         "invalid scheme '': must be 'postgresql://' or 'postgres://'"},
        {"mysql://app:Zq9Xw@db/prod", "Zq9Xw", "invalid scheme 'mysql': must be 'postgresql://' or 'postgres://'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        auto r = db::ValidatePostgresConnectionString(c.conn);
        ASSERT_FALSE(r);
        const std::string& message = r.error().message();
        EXPECT_EQ(message, c.error);
        for (std::size_t i = 0; i + 4 <= c.password.size(); ++i) {
            EXPECT_EQ(message.find(c.password.substr(i, 4)), std::string::npos) << c.password.substr(i, 4);
        }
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
        {"postgres://h/db?password=pw&sslmode=require", "postgres://h/db?password=****&sslmode=require"},
        {"postgres://h/db?sslmode=require&Password=pw", "postgres://h/db?sslmode=require&Password=****"},
        {"postgres://h/db?old_password=pw", "postgres://h/db?old_password=pw"},
        {"host=h password=pw user=u", "host=h password=**** user=u"},
        {"password='p w' host=h", "password=**** host=h"},
    };
    for (const auto& c : cases) EXPECT_EQ(db::MaskConnectionString(c.in), c.out) << c.in;
}

}  // namespace
