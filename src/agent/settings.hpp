#pragma once
// Built-in defaults of the model providers. Each can be overridden from the
// environment (see NewAgent).

namespace agent::settings {

/// OpenAI: model (OPENAI_MODEL) and API address (OPENAI_BASE_URL, else
/// OPENAI_API_BASE); the address includes the version path.
inline constexpr const char* kOpenAIModel = "gpt-4o-mini";
inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";

/// Azure OpenAI: the deployment when neither AZURE_OPENAI_DEPLOYMENT_*
/// variable is set, and the API version (AZURE_OPENAI_API_VERSION).
inline constexpr const char* kAzureDeployment = "gpt-4o-mini";
inline constexpr const char* kAzureAPIVersion = "2024-04-01-preview";

/// Anthropic: model (ANTHROPIC_MODEL) and API address (ANTHROPIC_BASE_URL),
/// without the version path.
inline constexpr const char* kAnthropicModel = "claude-sonnet-4-5";
inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr const char* kAnthropicVersion = "2023-06-01";
/// Upper bound on the length of one Anthropic answer (the API requires one).
inline constexpr int kAnthropicMaxTokens = 8192;

}  // namespace agent::settings
