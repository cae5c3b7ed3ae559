// The auth doctor's context and the deploy agent's pre-flight check, driven
// by a scripted model.
#include "assist/auth/doctor.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../agent/scripted_model.hpp"
#include "assist/deploy/deploy_agent.hpp"
#include "index/store.hpp"
#include "support/e2e.hpp"

namespace {

using agenttest::ScriptedModel;
using testsupport::TempDir;

class DoctorTest : public agenttest::AgentFixture {
protected:
    // The prompt checked is the second message of the first request the model received.
    std::string sentPrompt() const { return agent::joinedText(model->seen.at(0).at(1)); }
};

TEST_F(DoctorTest, MissingFilesAreCountedAndTheAgentIsStillAsked) {
    // One queued reply is enough for Run to succeed here.
    model->script.push_back(ScriptedModel::text("Everything looks correct."));
    ASSERT_TRUE(assist::auth::NewDoctor(*agent).Run());
    const std::string prompt = sentPrompt();
    // With no files present, each of the three expected files is listed as missing, in this order,
    // and the model is still asked.
    EXPECT_NE(prompt.find("Context:\nProject Auth Configuration Analysis:\n- [MISSING] .env\n"
                          "- [MISSING] packages/api/wrangler.toml\n- [MISSING] packages/api/src/auth-hooks.ts\n"),
              std::string::npos)
        << prompt;
}

TEST_F(DoctorTest, EnvValuesNeverReachTheModel) {
    // The .env file mixes a comment, a set value, an empty one, a quoted one, a blank line and a
    // line with no "=".
    dir.write(".env", "# local\nAUTH_SECRET=s3cr3t-value-123\nEMPTY=\nQUOTED=\"abc\"\n\nNOEQUALS\n");
    model->script.push_back(ScriptedModel::text("ok"));
    ASSERT_TRUE(assist::auth::NewDoctor(*agent).Run());
    const std::string prompt = sentPrompt();
    EXPECT_EQ(prompt.find("s3cr3t"), std::string::npos);
    // The 16-character secret becomes <set, 16 chars>, quotes are not counted (abc is 3), an empty
    // value is <empty>, and a line without "=" becomes <no value>; comments and blank lines pass
    // through.
    EXPECT_NE(prompt.find("- [OK] .env found. Content preview:\n# local\nAUTH_SECRET=<set, 16 chars>\nEMPTY=<empty>\n"
                          "QUOTED=<set, 3 chars>\n\n<no value>\n\n---\n"),
              std::string::npos)
        << prompt;
}

TEST_F(DoctorTest, PreCheckStopsWhenTheDoctorFails) {
    // A failed model call makes the doctor fail, and PreCheck prefixes that error; rfind at
    // position 0 tests the prefix.
    model->script.push_back(util::Result<agent::ModelReply>(util::fail("model down")));
    auto checked = assist::deploy::NewDeployAgent(*agent).PreCheck();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message().rfind("auth check failed: ", 0), 0u) << checked.error().message();
}

TEST_F(DoctorTest, MultiLineQuotedAndExportedValuesGetOneMarkerEach) {
    // A quoted value may span lines: the PEM value of 19 + 1 + 32 + 1 + 17 = 70 characters over 3
    // lines gets one marker, and the export keyword is kept.
    dir.write(".env",
              "export TOKEN='abc'\nPEM=\"-----BEGIN KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9ABCDEF==\n-----END "
              "KEY-----\"\nLAST=1\n");
    model->script.push_back(ScriptedModel::text("ok"));
    ASSERT_TRUE(assist::auth::NewDoctor(*agent).Run());
    const std::string prompt = sentPrompt();
    EXPECT_EQ(prompt.find("ABCDEF"), std::string::npos);
    EXPECT_NE(prompt.find("Content preview:\nexport TOKEN=<set, 3 chars>\nPEM=<set, 70 chars, 3 lines>\nLAST=<set, 1 "
                          "chars>\n"),
              std::string::npos)
        << prompt;
}

TEST_F(DoctorTest, ABigOrBinaryFileIsCutOrNamedSoThePromptStaysBounded) {
    // 4 MiB of source in lines of 64 bytes, and a binary .env.
    std::string big;
    const std::string line = std::string(63, 'x') + "\n";
    while (big.size() < (std::size_t{4} << 20)) big += line;
    dir.write("packages/api/src/auth-hooks.ts", big);
    // The file is 13 text bytes, a NUL and 0x01, then 6 more, 21 bytes in all, which the preview
    // names rather than shows.
    dir.write("packages/api/wrangler.toml", std::string("name = \"api\"\n\0\x01", 15) + "binary");
    std::string env;
    for (int i = 0; env.size() < (std::size_t{1} << 20); ++i) env += "KEY_" + std::to_string(i) + "=secret-value\n";
    dir.write(".env", env);
    model->script.push_back(ScriptedModel::text("ok"));
    ASSERT_TRUE(assist::auth::NewDoctor(*agent).Run());
    const std::string prompt = sentPrompt();
    // Three capped previews plus fixed text must stay under this bound despite about 5 MiB of
    // input.
    EXPECT_LT(prompt.size(), 3 * assist::auth::kDoctorFileMaxBytes + 2048);
    EXPECT_EQ(prompt.find("secret-value"), std::string::npos);
    EXPECT_NE(prompt.find("[... only the first part of the file is shown]\n---\n"), std::string::npos);
    EXPECT_NE(prompt.find("- [OK] packages/api/wrangler.toml found. Content preview:\n[binary file, 21 bytes, not "
                          "shown]\n---\n"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find(line + "[... truncated: the first 16384 of 4194304 bytes are shown]\n---\n"),
              std::string::npos);
}

}  // namespace
