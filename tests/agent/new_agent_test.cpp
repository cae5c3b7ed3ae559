// Which backend the environment selects, checked by where the request lands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "agent/agent.hpp"
#include "index/store.hpp"
#include "support/e2e.hpp"
#include "support/model_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::ModelServer;
using Format = ModelServer::Format;

const char* const kVariables[] = {
    "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_DEPLOYMENT_ASSISTANT",
    "AZURE_OPENAI_DEPLOYMENT_VISION",
    "AZURE_OPENAI_API_VERSION",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "OPENAI_API_BASE",
    "OPENAI_MODEL",
    "OPENAI_ORGANIZATION",
    "OAKHOLLOW_API_KEY",
    "OAKHOLLOW_API_URL",
    "HOME",
};

/// Clears every variable the selection reads (HOME points at an empty
/// directory, so no stored login is found) and restores them afterwards.
class ScopedEnvironment : public testsupport::ScopedEnv {
public:
    explicit ScopedEnvironment(const std::string& home) : testsupport::ScopedEnv(cleared(home)) {}

private:
    static std::map<std::string, std::optional<std::string>> cleared(const std::string& home) {
        std::map<std::string, std::optional<std::string>> values;
        for (const char* name : kVariables) values[name] = std::nullopt;
        values["HOME"] = home;
        return values;
    }
};

class SelectionTest : public ::testing::Test {
protected:
    ModelServer azure{Format::Azure};
    ModelServer anthropic{Format::Anthropic};
    ModelServer openai{Format::OpenAI};
    ModelServer platform{Format::Platform};
    testsupport::TempDir home;

    void SetUp() override {
        for (ModelServer* s : {&azure, &anthropic, &openai, &platform})
            s->setFallback({"answer", {}, 200, std::nullopt});
    }

    /// Builds the model from the environment, asks once, and returns which
    /// server answered.
    std::string ask(const std::map<std::string, std::string>& vars) {
        ScopedEnvironment scope(home.path());
        for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
        auto model = agent::newChatModelFromEnvironment();
        if (!model) return "error: " + model.error().message();
        auto text = (*model)->Call("hello", {});
        if (!text) return "call failed: " + text.error().message();
        std::string which;
        if (!azure.requests().empty()) which += "azure";
        if (!anthropic.requests().empty()) which += "anthropic";
        if (!openai.requests().empty()) which += "openai";
        if (!platform.requests().empty()) which += "platform";
        return which;
    }
};

TEST_F(SelectionTest, AzureFirstWithDefaultDeploymentAndVersion) {
    EXPECT_EQ(ask({{"AZURE_OPENAI_ENDPOINT", azure.origin()},
                   {"AZURE_OPENAI_API_KEY", "az-key"},
                   {"ANTHROPIC_API_KEY", "an-key"},
                   {"OPENAI_API_KEY", "op-key"},
                   {"OAKHOLLOW_API_KEY", "oh-key"}}),
              "azure");
    const auto r = azure.requests().at(0);
    EXPECT_EQ(r.target, "/openai/deployments/gpt-4o-mini/chat/completions?api-version=2024-04-01-preview");
    EXPECT_EQ(r.headers.at("api-key"), "az-key");
    EXPECT_EQ(r.json.at("model"), "gpt-4o-mini");
}

TEST_F(SelectionTest, AzureDeploymentAndVersionFromEnvironment) {
    EXPECT_EQ(ask({{"AZURE_OPENAI_ENDPOINT", azure.origin()},
                   {"AZURE_OPENAI_API_KEY", "az-key"},
                   {"AZURE_OPENAI_DEPLOYMENT_ASSISTANT", "assistant-dep"},
                   {"AZURE_OPENAI_DEPLOYMENT_VISION", "vision-dep"},
                   {"AZURE_OPENAI_API_VERSION", "2025-01-01"}}),
              "azure");
    EXPECT_EQ(azure.requests().at(0).target,
              "/openai/deployments/assistant-dep/chat/completions?api-version=2025-01-01");
}

TEST_F(SelectionTest, AzureVisionDeploymentIsSecondChoice) {
    EXPECT_EQ(ask({{"AZURE_OPENAI_ENDPOINT", azure.origin()},
                   {"AZURE_OPENAI_API_KEY", "az-key"},
                   {"AZURE_OPENAI_DEPLOYMENT_VISION", "vision-dep"}}),
              "azure");
    EXPECT_EQ(azure.requests().at(0).target,
              "/openai/deployments/vision-dep/chat/completions?api-version=2024-04-01-preview");
}

TEST_F(SelectionTest, AzureKeyWithoutEndpointFallsThroughToAnthropic) {
    EXPECT_EQ(ask({{"AZURE_OPENAI_API_KEY", "az-key"},
                   {"ANTHROPIC_API_KEY", "an-key"},
                   {"ANTHROPIC_BASE_URL", anthropic.origin()},
                   {"OPENAI_API_KEY", "op-key"},
                   {"OPENAI_BASE_URL", openai.origin() + "/v1"}}),
              "anthropic");
    const auto r = anthropic.requests().at(0);
    EXPECT_EQ(r.headers.at("x-api-key"), "an-key");
    EXPECT_EQ(r.json.at("model"), "claude-sonnet-4-5");
}

TEST_F(SelectionTest, AnthropicModelFromEnvironment) {
    EXPECT_EQ(ask({{"ANTHROPIC_API_KEY", "an-key"},
                   {"ANTHROPIC_BASE_URL", anthropic.origin()},
                   {"ANTHROPIC_MODEL", "claude-test"}}),
              "anthropic");
    EXPECT_EQ(anthropic.requests().at(0).json.at("model"), "claude-test");
}

TEST_F(SelectionTest, OpenAIWithItsOwnVariables) {
    EXPECT_EQ(ask({{"OPENAI_API_KEY", "op-key"},
                   {"OPENAI_BASE_URL", openai.origin() + "/v1"},
                   {"OAKHOLLOW_API_KEY", "oh-key"},
                   {"OAKHOLLOW_API_URL", platform.origin()}}),
              "openai");
    const auto r = openai.requests().at(0);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer op-key");
    EXPECT_EQ(r.json.at("model"), "gpt-4o-mini");
}

TEST_F(SelectionTest, OpenAIBaseFromTheOlderVariableAndModelOverride) {
    EXPECT_EQ(ask({{"OPENAI_API_KEY", "op-key"},
                   {"OPENAI_API_BASE", openai.origin() + "/v1"},
                   {"OPENAI_MODEL", "gpt-test"},
                   {"OPENAI_ORGANIZATION", "org-9"}}),
              "openai");
    const auto r = openai.requests().at(0);
    EXPECT_EQ(r.json.at("model"), "gpt-test");
    EXPECT_EQ(r.headers.at("openai-organization"), "org-9");
}

TEST_F(SelectionTest, PlatformProxyWithThePlatformKey) {
    EXPECT_EQ(ask({{"OAKHOLLOW_API_KEY", "oh-key"}, {"OAKHOLLOW_API_URL", platform.origin()}}), "platform");
    const auto r = platform.requests().at(0);
    EXPECT_EQ(r.target, "/api/v1/cli/ai/complete");
    EXPECT_EQ(r.headers.at("x-api-key"), "oh-key");
}

TEST_F(SelectionTest, NoKeyAnywhere) {
    EXPECT_EQ(ask({{"OAKHOLLOW_API_URL", platform.origin()}}),
              "error: no API key found. Set AZURE_OPENAI_ENDPOINT + AZURE_OPENAI_API_KEY (same as API), or "
              "ANTHROPIC_API_KEY, or OPENAI_API_KEY, or run 'oakhollow login'");
}

TEST_F(SelectionTest, BrokenProviderAddressFailsConstruction) {
    EXPECT_EQ(ask({{"OPENAI_API_KEY", "op-key"}, {"OPENAI_BASE_URL", "api.example"}}),
              "error: failed to initialize LLM: invalid API address \"api.example\": want an http or https URL");
}

TEST_F(SelectionTest, PasswordsInProviderAddressesAreMasked) {
    EXPECT_EQ(ask({{"OPENAI_API_KEY", "op-key"}, {"OPENAI_BASE_URL", "ftp://me:hunter2@api.example/v1"}}),
              "error: failed to initialize LLM: invalid API address \"ftp://***@api.example/v1\": want an http or "
              "https URL");
    std::string failed = ask({{"OPENAI_API_KEY", "op-key"}, {"OPENAI_BASE_URL", "http://me:hunter2@127.0.0.1:1/v1"}});
    EXPECT_EQ(failed.rfind("call failed: Post \"http://***@127.0.0.1:1/v1/chat/completions\": ", 0), 0u) << failed;
}

TEST_F(SelectionTest, KeysWithLineBreaksAreRefused) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string header;
    } cases[] = {
        {{{"AZURE_OPENAI_ENDPOINT", azure.origin()}, {"AZURE_OPENAI_API_KEY", "az\r\nX-Injected: 1"}}, "api-key"},
        {{{"ANTHROPIC_API_KEY", "an\nX-Injected: 1"}, {"ANTHROPIC_BASE_URL", anthropic.origin()}}, "x-api-key"},
        {{{"OAKHOLLOW_API_KEY", "oh\r\n"}, {"OAKHOLLOW_API_URL", platform.origin()}}, "X-API-Key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::string failed = ask(c.vars);
        EXPECT_NE(failed.find("invalid value for header \"" + c.header + "\": control characters are not allowed"),
                  std::string::npos)
            << failed;
    }
    for (ModelServer* s : {&azure, &anthropic, &openai, &platform}) EXPECT_TRUE(s->requests().empty());
}

TEST_F(SelectionTest, NewAgentWorksInTheCurrentDirectory) {
    testsupport::TempDir project;
    auto store = codeindex::NewStore(project.path());
    ASSERT_TRUE(store);
    ScopedEnvironment scope(home.path());
    setenv("OAKHOLLOW_API_KEY", "oh-key", 1);
    auto made = agent::NewAgent(**store, true);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->debugEnabled());
    char cwd[4096];
    char real[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_NE(realpath(cwd, real), nullptr);
    EXPECT_EQ(made->workDir(), real);
}

}  // namespace
