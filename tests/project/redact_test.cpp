// Secrets never leave: a secret typed on a command line is hidden in every
// record of it, and a .env-style file reaches a model as keys only.
#include "project/redact.hpp"

#include <gtest/gtest.h>

#include "agent/project_path.hpp"

namespace {

TEST(RedactArgsTest, EverySecretsLineHidesItsValues) {
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"oakhollow", "secrets", "set", "K", "V"}, "oakhollow secrets set K ***"},
        {{"oakhollow", "secrets", "put", "K", "VALUE"}, "oakhollow secrets put *** ***"},
        {{"oakhollow", "secret", "set", "K", "V"}, "oakhollow secret set K ***"},
        {{"oakhollow", "secrets", "add", "K", "V"}, "oakhollow secrets add *** ***"},
        {{"oakhollow", "secret", "put", "--env", "staging", "K", "V"}, "oakhollow secret put --env staging *** ***"},
        {{"oakhollow", "secrets", "set", "K", "V", "--env=production"}, "oakhollow secrets set K *** --env=production"},
        {{"oakhollow", "--env", "staging", "secrets", "set", "K", "-V"}, "oakhollow --env staging secrets set K ***"},
        {{"oakhollow", "secrets", "list", "--env", "staging"}, "oakhollow secrets list --env staging"},
        {{"oakhollow", "deploy", "--env", "staging"}, "oakhollow deploy --env staging"},
        {{"oakhollow", "db", "secrets", "V"}, "oakhollow db secrets V"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project::commandLineText(c.args), c.shown);
    }
}

TEST(RedactTextTest, AParserComplaintQuotingAValueIsHidden) {
    const std::vector<std::string> args = {"oakhollow", "secrets", "put", "K", "sk_live_123"};
    EXPECT_EQ(project::redactText("unknown command \"put\" for \"oakhollow secrets\": sk_live_123", args),
              "unknown command \"put\" for \"oakhollow secrets\": ***");
}

TEST(MaskEnvValuesTest, OnlyKeysAndMarkersRemain) {
    struct Case {
        const char* label;
        std::string text;
        std::string masked;
    } cases[] = {
        {"plain", "STRIPE_SECRET=sk_live_abc", "STRIPE_SECRET=<set, 11 chars>"},
        {"export", "export TOKEN=abc", "export TOKEN=<set, 3 chars>"},
        {"quoted with a hash", "A=\"x # y\"", "A=<set, 5 chars>"},
        {"single quoted", "A='abc'", "A=<set, 3 chars>"},
        {"inline comment", "A=abc # note", "A=<set, 3 chars>"},
        {"empty", "A=", "A=<empty>"},
        {"comment and blank kept", "# keys\n\nA=1", "# keys\n\nA=<set, 1 chars>"},
        {"multi-line PEM",
         "KEY=\"-----BEGIN-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu==\n-----END-----"
         "\"\nB=2",
         "KEY=<set, 96 chars, 3 lines>\nB=<set, 1 chars>"},
        {"a stray line", "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu==", "<hidden line>"},
        {"a line that is not an assignment", "this is = not a key", "<hidden line>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(project::maskEnvValues(c.text), c.masked);
    }
}

TEST(IsSecretsFileTest, Cases) {
    for (const char* yes : {".env", ".env.local", "sub/.env.production", ".dev.vars", "/p/.dev.vars.staging"}) {
        EXPECT_TRUE(project::isSecretsFile(yes)) << yes;
    }
    for (const char* no : {"env", ".envrc-not", "src/env.ts", "dev.vars", ".environment"}) {
        EXPECT_FALSE(project::isSecretsFile(no)) << no;
    }
}

TEST(ToolFileTextTest, SecretsFilesReachTheModelAsKeysOnly) {
    util::FileHead head{"STRIPE_SECRET=sk_live_51H\nDATABASE_URL=\"postgres://u:p@h/db\"\n", 57};
    const std::string text = agent::toolFileText("/p/.env", head);
    EXPECT_EQ(text.find("sk_live"), std::string::npos);
    EXPECT_EQ(text.find("postgres://"), std::string::npos);
    EXPECT_EQ(text,
              "[values hidden: only the keys of this file are shown]\n"
              "STRIPE_SECRET=<set, 11 chars>\nDATABASE_URL=<set, 19 chars>\n");
}

TEST(ToolFileTextTest, LargeAndBinaryFilesAreNotSentWhole) {
    util::FileHead big{"line one\nline two\npartial li", 200u << 20};
    EXPECT_EQ(agent::toolFileText("/p/big.ts", big),
              "line one\nline two\n[... truncated: the first 18 of 209715200 bytes are shown]");
    util::FileHead binary{std::string("\x47\x40\x00\x10", 4), 5u << 20};
    EXPECT_EQ(agent::toolFileText("/p/b.ts", binary), "[binary file, 5242880 bytes, not shown]");
}

}  // namespace

// Files other than .env carry credentials too; the agent's read_file shows
// their shape and none of their values.
TEST(MaskSecrets, HidesCredentialsInAnyFile) {
    struct Case {
        const char* label;
        std::string text;
        std::string want;
    } cases[] = {
        {"oakhollow.toml api_key", "name = \"shop\"\napi_key = \"oak_live_abc123\"\n",
         "name = \"shop\"\napi_key = \"<hidden>\"\n"},
        {"connection string password", "connection_string = \"postgres://app:hunter2@db.example.com:5432/shop\"",
         "connection_string = \"postgres://app:<hidden>@db.example.com:5432/shop\""},
        {".npmrc", "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=npm_AbC123xyz\n",
         "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=<hidden>\n"},
        {"JSON", "{\n  \"clientSecret\": \"s3cr3t-value\",\n  \"name\": \"x\"\n}",
         "{\n  \"clientSecret\": \"<hidden>\",\n  \"name\": \"x\"\n}"},
        {"YAML and upper case", "DB_PASSWORD: p4ss-w0rd\nGITHUB_TOKEN=ghp_0123456789abcdef\n",
         "DB_PASSWORD: <hidden>\nGITHUB_TOKEN=<hidden>\n"},
        {"code literal", "const apiKey = 'sk-live-998877';", "const apiKey = '<hidden>';"},
        {"PEM private key",
         "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabcdef==\n-----END RSA PRIVATE KEY-----\nrest",
         "-----BEGIN RSA PRIVATE KEY-----\n<hidden>\n-----END RSA PRIVATE KEY-----\nrest"},
        // Code that only names a credential stays readable.
        {"code names", "  password: string;\nconst token = await getToken(req);\nif (secret === undefined) {}",
         "  password: string;\nconst token = await getToken(req);\nif (secret === undefined) {}"},
        {"empty value", "api_key = \"\"", "api_key = \"\""},
        {"no credential", "name = \"token-shop\"\nurl = \"https://example.com/a:b@c\"",
         "name = \"token-shop\"\nurl = \"https://example.com/a:b@c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(project::maskSecrets(c.text), c.want);
        util::FileHead head{c.text, c.text.size()};
        EXPECT_EQ(agent::toolFileText("/p/file", head), c.want);
    }
}
