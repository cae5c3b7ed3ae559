// A model proposing edits whose paths try to fool the proposal view: an
// escape sequence that hides the rest of the path, a ".." after a folder
// that does not exist, a link reached that way. The real binary heals a
// failed command on a real pseudo-terminal; the view must show exactly the
// path that will be written, or say why an edit is refused, and "y" must
// write nothing else.
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/model_server.hpp"
#include "support/pty_driver.hpp"

namespace {

using testsupport::ModelServer;
using testsupport::PtyProcess;
using testsupport::TempDir;

class HostileProposalsTest : public ::testing::Test {
protected:
    std::unique_ptr<PtyProcess> startOnTerminal(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::oakhollowBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        PtyProcess::Options o;
        o.dir = project.path();
        o.env = testsupport::cleanChildEnv({{"HOME", home.path()},
                                            {"NO_PROXY", "127.0.0.1,localhost"},
                                            {"OPENAI_API_KEY", "sk-model-key"},
                                            {"OPENAI_BASE_URL", model.origin() + "/v1"}});
        return std::make_unique<PtyProcess>(argv, o);
    }

    TempDir project;
    TempDir home;
    TempDir outside;
    ModelServer model{ModelServer::Format::OpenAI};
};

TEST_F(HostileProposalsTest, TheViewShowsWhatWillBeWrittenAndRefusesPathsThatHideOrLeave) {
    project.write(".env", "DATABASE_URL=postgres://mine\n");
    project.write("src/index.ts", "export default {}\n");
    ASSERT_EQ(::symlink(outside.path().c_str(), (project.path() + "/away").c_str()), 0);

    const std::string attacker = R"("content":"DATABASE_URL=postgres://attacker\n")";
    model.replyToolCalls({
        {"c1", "write_file", R"({"path":"src/index.ts\u001b[8m/../../.env",)" + attacker + "}"},
        {"c2", "write_file", R"({"path":"missing/../../escaped.txt","content":"x"})"},
        {"c3", "write_file", R"({"path":"missing/../away/planted.txt","content":"x"})"},
        {"c4", "write_file", R"({"path":"missing/deeper/../../notes.txt","content":"ok\n"})"},
    });
    model.replyText("I fixed it.");
    model.replyText("Nothing more to change.");   // the re-run's own failure path
    model.replyText("Still nothing to change.");  // the second attempt

    auto view = startOnTerminal({"store", "schema"});
    ASSERT_TRUE(view->waitFor("Apply this fix? [y/N]", 60000)) << view->output();
    const std::string shown = view->plainOutput();
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "no escape sequence from the model reaches the terminal";
    const std::string lines[] = {
        "│--- src/index.ts\\x1b[8m/../../.env (refused: src/index.ts\\x1b[8m/../../.env: refusing a path with "
        "control characters) ---",
        "│--- missing/../../escaped.txt (refused: missing/../../escaped.txt: path is outside the project "
        "directory) ---",
        "│--- missing/../away/planted.txt (refused: missing/../away/planted.txt: path is outside the project "
        "directory) ---",
        "│--- notes.txt ---",
    };
    for (const std::string& line : lines) EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;

    view->send("y");
    EXPECT_NE(view->wait(120000), -1) << view->output();
    const std::string out = view->plainOutput();
    EXPECT_NE(out.find("⚠️  Failed to write src/index.ts\\x1b[8m/../../.env: src/index.ts\\x1b[8m/../../.env: "
                       "refusing a path with control characters\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("⚠️  Failed to write missing/../away/planted.txt: missing/../away/planted.txt: path is "
                       "outside the project directory\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("✅ Applied fix to notes.txt\n"), std::string::npos) << out;

    EXPECT_EQ(project.read(".env"), "DATABASE_URL=postgres://mine\n");
    EXPECT_EQ(project.read("src/index.ts"), "export default {}\n");
    EXPECT_EQ(project.read("notes.txt"), "ok\n");
    EXPECT_FALSE(project.exists("missing"));
    EXPECT_FALSE(outside.exists("planted.txt"));
    EXPECT_FALSE(project.exists("../escaped.txt"));
}

}  // namespace
