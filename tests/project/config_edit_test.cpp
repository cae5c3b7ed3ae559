/*
 * Tests the editor that appends a [[services]] block to oakhollow.toml and the reader of the
 * top-level api_key, each test in its own temporary folder used as the working directory. The
 * append is checked for its exact text, quoting, file mode and refused names. It must also leave
 * the file alone when a [[services]] block already holds the name, and pass a read error through
 * unchanged. EditsReadBack sends edited text back through ParseOakhollowToml. GetApiKeyFromToml is
 * checked from the root and from a nested folder.
 */
#include "project/config_edit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "project/config.hpp"
#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "util/files.hpp"

namespace project {
namespace {

class ConfigEditTest : public testing::Test {
protected:
    // m_dir is declared before m_cwd, so it is built before m_cwd is made from its path; swapping
    // the two fields would read the path of a TempDir not yet built.
    ConfigEditTest() : m_cwd(m_dir.path()) {}
    testsupport::TempDir m_dir;
    testsupport::ScopedChdir m_cwd;
};

TEST_F(ConfigEditTest, AppendsAServiceBlock) {
    // The old file ends in a newline and the appended block still opens with a blank line, then a
    // comment line naming the service.
    const std::string before = "name = \"shop\"\n\n[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n";
    m_dir.write("oakhollow.toml", before);
    ASSERT_TRUE(AppendServiceToOakhollowToml("mailer", "services/mailer/index.ts").has_value());
    EXPECT_EQ(m_dir.read("oakhollow.toml"), before +
                                                "\n# Community: service mailer\n[[services]]\nname = \"mailer\"\n"
                                                "main = \"services/mailer/index.ts\"\n");
    struct stat st {};
    ASSERT_EQ(stat("oakhollow.toml", &st), 0);
    // Only the permission bits are compared, so file-type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConfigEditTest, QuotesNameAndPath) {
    m_dir.write("oakhollow.toml", "");
    ASSERT_TRUE(AppendServiceToOakhollowToml("weird", "services\\x\".ts").has_value());
    EXPECT_EQ(m_dir.read("oakhollow.toml"),
              "\n# Community: service weird\n[[services]]\nname = \"weird\"\nmain = \"services\\\\x\\\".ts\"\n");
}

struct PresenceCase {
    const char* what;
    const char* content;
    const char* service;
    bool present;
};

TEST_F(ConfigEditTest, PresenceCheck) {
    // A name counts as present only on a name line after a [[services]] header and before the next
    // header, matching whole and with case. Blanks around = and single quotes still match.
    const PresenceCase cases[] = {
        {"in the services block", "[[services]]\nname = \"api\"\nmain = \"a.ts\"\n", "api", true},
        {"a name in another block is not a service", "[[services]]\nname = \"x\"\n\n[[d1_databases]]\nname = \"api\"\n",
         "api", false},
        {"blanks around =", "[[services]]\nname   =   'api'\n", "api", true},
        {"only before any services header", "name = \"api\"\n[[services]]\nname = \"x\"\n", "api", false},
        {"no services header at all", "name = \"api\"\n", "api", false},
        {"prefix of another name", "[[services]]\nname = \"api-v2\"\n", "api", false},
        {"case matters", "[[services]]\nname = \"API\"\n", "api", false},
    };
    for (const PresenceCase& c : cases) {
        m_dir.write("oakhollow.toml", c.content);
        ASSERT_TRUE(AppendServiceToOakhollowToml(c.service, "services/s/index.ts").has_value()) << c.what;
        const std::string after = m_dir.read("oakhollow.toml");
        // When present, the file must stay byte for byte as it was; otherwise the standard block
        // is appended.
        if (c.present) {
            EXPECT_EQ(after, c.content) << c.what;
        } else {
            EXPECT_EQ(after, std::string(c.content) + "\n# Community: service " + c.service +
                                 "\n[[services]]\nname = \"" + c.service + "\"\nmain = \"services/s/index.ts\"\n")
                << c.what;
        }
    }
}

// toml -> edit -> re-read: what the editor writes reads back as written.
TEST_F(ConfigEditTest, EditsReadBack) {
    m_dir.write("oakhollow.toml", "name = 'shop'\n[vars]\nname = \"not the worker\"\n");
    const char* names[] = {"we\"ird", "back\\slash", "tab\there", "ünï"};
    for (const char* name : names) {
        auto refused = AppendServiceToOakhollowToml(name, "services/x/index.ts");
        ASSERT_FALSE(refused) << name;
        // rfind with position 0 tests that the message starts with the given prefix.
        EXPECT_EQ(refused.error().message().rfind("service: service name ", 0), 0u) << refused.error().message();
    }
    // The same awkward strings are accepted in paths, which are escaped instead of refused.
    const char* paths[] = {"we\"ird", "back\\slash", "tab\there", "ünï"};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(AppendServiceToOakhollowToml("svc-" + std::to_string(i),
                                                 std::string("services/") + paths[i] + "/index.ts"));
    }
    auto cfg = ParseOakhollowToml("oakhollow.toml");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Name, "shop");
    ASSERT_EQ(cfg->Services.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cfg->Services[i].Name, "svc-" + std::to_string(i));
        EXPECT_EQ(cfg->Services[i].Main, std::string("services/") + paths[i] + "/index.ts");
    }

    // Sets database_id to a value holding a quote in the entry whose binding is DB under
    // env.staging.d1_databases; the parse below must read the quote back.
    auto text = setEntryString("[[env.staging.d1_databases]]\nbinding = \"DB\"\ndatabase_id = \"YOUR_ID\"\n",
                               "env.staging.d1_databases", "DB", "database_id", "q\"uote");
    ASSERT_TRUE(text);
    m_dir.write("oakhollow.toml", *text);
    auto reread = ParseOakhollowToml("oakhollow.toml");
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->environment("staging")->D1Databases.at(0).DatabaseID, "q\"uote");
}

TEST_F(ConfigEditTest, MissingFileReturnsTheReadErrorUnchanged) {
    auto result = AppendServiceToOakhollowToml("api", "services/api/index.ts");
    ASSERT_FALSE(result.has_value());
    auto readError = util::readFile("oakhollow.toml");
    ASSERT_FALSE(readError.has_value());
    // The append returns the very message util::readFile gives for the absent file, and creates no
    // file.
    EXPECT_EQ(result.error().message(), readError.error().message());
    EXPECT_FALSE(util::pathExists("oakhollow.toml"));
}

// The key in force is what the decoder reads at the top level of the
// project's file, the same from the root and from any folder below it.
TEST_F(ConfigEditTest, GetApiKey) {
    struct Case {
        const char* what;
        const char* content;  // nullptr: no file
        const char* key;
    };
    // A key counts only at the top level, before any header, outside any string, as a non-empty
    // string, in a file that decodes. A duplicate key makes the file not decode, so "" comes back.
    const Case cases[] = {
        {"no file", nullptr, ""},
        {"top level", "name = \"x\"\napi_key = \"oak_123\"\n", "oak_123"},
        {"literal string", "api_key = 'oak'\n", "oak"},
        {"under a table", "[platform]\n    api_key = \"oak_456\"\n", ""},
        {"inside a multi-line string", "name = \"x\"\n[vars]\nNOTE = \"\"\"\napi_key = \"attacker_key\"\n\"\"\"\n", ""},
        {"after a table", "[vars]\nA = \"1\"\napi_key = \"in_vars\"\n", ""},
        {"file that does not decode", "api_key = \"one\"\napi_key = \"two\"\n", ""},
        {"empty value", "api_key = \"\"\n", ""},
        {"not a string", "api_key = 42\n", ""},
        {"missing", "name = \"x\"\n", ""},
        {"longer key", "my_api_key = \"oak\"\n", ""},
    };
    ASSERT_TRUE(util::mkdirAll(util::joinPath(m_dir.path(), "src/deep")));
    for (const Case& c : cases) {
        if (c.content) {
            m_dir.write("oakhollow.toml", c.content);
        } else {
            ::unlink("oakhollow.toml");
        }
        EXPECT_EQ(GetApiKeyFromToml(), c.key) << c.what;
        // below ends with each pass of the loop, so each new case starts from the root again.
        testsupport::ScopedChdir below(util::joinPath(m_dir.path(), "src/deep"));
        EXPECT_EQ(GetApiKeyFromToml(), c.key) << c.what << " (from a subfolder)";
    }
}

}  // namespace
}  // namespace project
