// Choosing the chat model from the environment and building the agent.
#include <cstdlib>

#include "agent/agent.hpp"
#include "agent/anthropic_client.hpp"
#include "agent/backend_llm.hpp"
#include "agent/openai_client.hpp"
#include "agent/settings.hpp"
#include "platform/client.hpp"
#include "project/credentials.hpp"
#include "util/files.hpp"

namespace agent {

namespace {

// Unset and empty variables both come back as an empty string, so callers treat them alike.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Returns the first non-empty value among the names in the order given, else fallback; a variable
// set to "" is skipped like an unset one.
std::string firstSet(std::initializer_list<const char*> names, const char* fallback) {
    for (const char* name : names) {
        std::string value = env(name);
        if (!value.empty()) return value;
    }
    return fallback;
}

template <typename Client>
util::Result<std::unique_ptr<ChatModel>> built(util::Result<std::unique_ptr<Client>> client) {
    // Turns a concrete client into the ChatModel interface, prefixing any option error with
    // "failed to initialize LLM".
    if (!client) return util::wrapErr("failed to initialize LLM", client.error());
    return std::unique_ptr<ChatModel>(std::move(*client));
}

}  // namespace

util::Result<std::unique_ptr<ChatModel>> newChatModelFromEnvironment() {
    const std::string azureEndpoint = env("AZURE_OPENAI_ENDPOINT");
    const std::string azureKey = env("AZURE_OPENAI_API_KEY");
    // Azure wins only when both endpoint and key are set; one without the other falls through. The
    // order is Azure, Anthropic, OpenAI, then the platform login.
    if (!azureEndpoint.empty() && !azureKey.empty()) {
        OpenAIOptions options;
        options.token = azureKey;
        options.baseURL = azureEndpoint;
        // The assistant deployment is preferred over the vision one, and the deployment name
        // serves as the model that endpoint() puts in the request path.
        options.model = firstSet({"AZURE_OPENAI_DEPLOYMENT_ASSISTANT", "AZURE_OPENAI_DEPLOYMENT_VISION"},
                                 settings::kAzureDeployment);
        options.embeddingModel = options.model;
        options.apiType = OpenAIAPIType::Azure;
        options.apiVersion = firstSet({"AZURE_OPENAI_API_VERSION"}, settings::kAzureAPIVersion);
        return built(NewOpenAIClient(std::move(options)));
    }
    if (const std::string key = env("ANTHROPIC_API_KEY"); !key.empty()) {
        AnthropicOptions options;
        options.token = key;
        options.baseURL = firstSet({"ANTHROPIC_BASE_URL"}, settings::kAnthropicBaseURL);
        options.model = firstSet({"ANTHROPIC_MODEL"}, settings::kAnthropicModel);
        return built(NewAnthropicClient(std::move(options)));
    }
    if (const std::string key = env("OPENAI_API_KEY"); !key.empty()) {
        OpenAIOptions options;
        options.token = key;
        options.baseURL = firstSet({"OPENAI_BASE_URL", "OPENAI_API_BASE"}, settings::kOpenAIBaseURL);
        options.model = firstSet({"OPENAI_MODEL"}, settings::kOpenAIModel);
        options.organization = env("OPENAI_ORGANIZATION");
        return built(NewOpenAIClient(std::move(options)));
    }
    // Reached only when no provider key is in the environment; the platform key is the last
    // resort.
    const std::string platformKey = project::GetAPIKey();
    if (platformKey.empty()) {
        return util::fail(
            "no API key found. Set AZURE_OPENAI_ENDPOINT + AZURE_OPENAI_API_KEY (same as API), or ANTHROPIC_API_KEY, "
            "or OPENAI_API_KEY, or run 'oakhollow login'");
    }
    // The proxy client goes through no factory check, so the platform's base URL is used as it is
    // returned.
    return std::unique_ptr<ChatModel>(new BackendLLM(NewBackendLLM(platform::BaseURL(), platformKey)));
}

util::Result<Agent> NewAgent(codeindex::Store& store, bool debug) {
    auto model = newChatModelFromEnvironment();
    // The model is chosen before the working directory is read, so a missing key is reported
    // first.
    if (!model) return util::fail(model.error());
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    return Agent(std::move(*model), store, debug, *cwd);
}

}  // namespace agent
