// The model backends on the wire, against local servers that speak each
// service's format: what is sent, how replies are read, and the agent loop
// driving each of them.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/agent.hpp"
#include "agent/anthropic_client.hpp"
#include "agent/backend_llm.hpp"
#include "agent/openai_client.hpp"
#include "index/store.hpp"
#include "support/e2e.hpp"
#include "support/model_server.hpp"

namespace {

using nlohmann::json;
using testsupport::ModelServer;
using testsupport::TempDir;
using Format = ModelServer::Format;

// A key with a recognisable shape, so tests can search request bodies and error messages for it.
const std::string kKey = "sk-test-0123456789-secret";

// Builds the client for one wire format, pointed at the local server. Each format gets its own
// base URL: /v1 for the OpenAI form, a trailing slash for Azure, and the bare origin for Anthropic
// and the platform proxy. The factory results are dereferenced without a check, so these options
// must pass construction.
std::unique_ptr<agent::ChatModel> clientFor(Format format, const ModelServer& server) {
    switch (format) {
        case Format::OpenAI: {
            agent::OpenAIOptions o;
            o.token = kKey;
            o.baseURL = server.origin() + "/v1";
            o.model = "gpt-test";
            return std::move(*agent::NewOpenAIClient(o));
        }
        case Format::Azure: {
            agent::OpenAIOptions o;
            o.token = kKey;
            o.baseURL = server.origin() + "/";
            o.model = "my-deployment";
            o.apiType = agent::OpenAIAPIType::Azure;
            o.apiVersion = "2024-04-01-preview";
            return std::move(*agent::NewOpenAIClient(o));
        }
        case Format::Anthropic: {
            agent::AnthropicOptions o;
            o.token = kKey;
            o.baseURL = server.origin();
            o.model = "claude-test";
            return std::move(*agent::NewAnthropicClient(o));
        }
        case Format::Platform: return std::make_unique<agent::BackendLLM>(server.origin(), kKey);
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

/// The tool results a request carries, as (call id, content), whatever the format.
std::vector<std::pair<std::string, std::string>> toolResults(Format format, const json& body) {
    // Anthropic carries results as tool_result blocks inside user messages whose content is an
    // array, so other user messages are skipped. The other formats send one message with role tool
    // per result.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : body.at("messages")) {
        if (format == Format::Anthropic) {
            if (m.at("role") != "user" || !m.at("content").is_array()) continue;
            for (const auto& block : m.at("content")) {
                if (block.at("type") == "tool_result") out.emplace_back(block.at("tool_use_id"), block.at("content"));
            }
        } else if (m.at("role") == "tool") {
            out.emplace_back(m.at("tool_call_id"), m.at("content"));
        }
    }
    return out;
}

// Runs the agent loop end to end over HTTP, once per format. SetUp seeds notes.txt and opens the
// index store in the temp dir before building the agent on both. The agent is declared after the
// store, so it is destroyed first while the store it refers to still exists.
class WireLoopTest : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        dir.write("notes.txt", "remember the milk");
        auto opened = codeindex::NewStore(dir.path());
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        agent = std::make_unique<agent::Agent>(clientFor(GetParam(), server), *store, false, dir.path());
        agent->setOutput(out);
    }

    ModelServer server{GetParam()};
    TempDir dir;
    std::unique_ptr<codeindex::Store> store;
    std::unique_ptr<agent::Agent> agent;
    std::ostringstream out;
};

// Two tool calls come in one reply, followed by a text answer. The missing directory fails but
// still produces a result, so both ids travel back in the second request while the first carries
// none. Every request carries the four tool definitions.
TEST_P(WireLoopTest, ToolResultsGoBackAndTheAnswerEndsTheLoop) {
    server.replyToolCalls(
        {{"call_a", "read_file", R"({"path":"notes.txt"})"}, {"call_b", "list_dir", R"({"path":"missing"})"}},
        "Let me look.");
    server.replyText("It says to remember the milk.");
    auto resolved = agent->Resolve("what do my notes say?");
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(out.str(),
              "🤖 Thinking...\n"
              "🛠️  read_file({\"path\":\"notes.txt\"})\n"
              "📄 remember the milk\n"
              "🛠️  list_dir({\"path\":\"missing\"})\n"
              "❌ Error: failed to list directory: open missing: no such file or directory\n"
              "🤖 Thinking...\n"
              "🤖 It says to remember the milk.\n");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(toolResults(GetParam(), requests[0].json).empty());
    EXPECT_EQ(toolResults(GetParam(), requests[1].json),
              (std::vector<std::pair<std::string, std::string>>{
                  {"call_a", "remember the milk"},
                  {"call_b", "Error: failed to list directory: open missing: no such file or directory"}}));
    for (const auto& r : requests) {
        EXPECT_EQ(r.body.find(kKey), std::string::npos) << "the key travels in a header only";
        EXPECT_EQ(r.json.at("tools").size(), 4u);
    }
}

// The fallback is served once the queue is empty, so the model asks for a tool forever. The
// fifteenth request carries the results of the fourteen earlier turns.
TEST_P(WireLoopTest, StopsAfterFifteenModelCalls) {
    ModelServer::Reply again;
    again.toolCalls = {{"call_x", "list_dir", "{}"}};
    server.setFallback(again);
    auto resolved = agent->Resolve("never done");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "max turns exceeded");
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 15u);
    EXPECT_EQ(toolResults(GetParam(), requests.back().json).size(), 14u);
}

// The 401 body echoes the key. The resulting error keeps the prefix, the status and the server's
// text, but shows [redacted] where the key was.
TEST_P(WireLoopTest, ServerErrorsEndTheLoopWithoutTheKey) {
    server.replyRaw(401, R"({"error":{"message":"bad key )" + kKey + R"("}})");
    auto resolved = agent->Resolve("hi");
    ASSERT_FALSE(resolved);
    const std::string message = resolved.error().message();
    EXPECT_EQ(message.rfind("LLM error: ", 0), 0u) << message;
    EXPECT_NE(message.find("401"), std::string::npos) << message;
    EXPECT_NE(message.find("bad key [redacted]"), std::string::npos) << message;
    EXPECT_EQ(message.find(kKey), std::string::npos);
}

// Names each instance after its format via formatName.
INSTANTIATE_TEST_SUITE_P(Formats, WireLoopTest,
                         ::testing::Values(Format::OpenAI, Format::Azure, Format::Anthropic, Format::Platform),
                         [](const auto& p) { return std::string(testsupport::formatName(p.param)); });

// A conversation covering four roles. The human message has two text parts that join to "list it".
// The ai turn has only a tool call, with an empty Type, and the last message is its result.
std::vector<agent::ConversationMessage> sampleConversation() {
    using namespace agent;
    return {
        {"system", {MessageText{"be brief"}}},
        {"human", {MessageText{"list "}, MessageText{"it"}}},
        {"ai", {MessageToolCall{"c1", "", FunctionCall{"list_dir", R"({"path":"."})"}}}},
        {"tool", {MessageToolResult{"c1", "list_dir", "[F] a.ts (3 bytes)\n"}}},
    };
}

// Call options with a single function tool whose schema is a bare object.
agent::CallOptions oneTool() {
    agent::CallOptions options;
    options.Tools.push_back(
        {"function", agent::FunctionDefinition{"list_dir", "List", json::parse(R"({"type":"object"})")}});
    return options;
}

// The platform proxy body is compared byte for byte. Keys come out in alphabetical order, human
// becomes user, and the ai turn has no content key. The empty call Type is sent as "function", and
// the arguments stay a JSON string. With no tools, the tools key is left out entirely.
TEST(PlatformProxyTest, RequestFormIsExact) {
    ModelServer server(Format::Platform);
    server.replyText("ok");
    agent::BackendLLM llm(server.origin(), "oh_platform_key");
    auto reply = llm.GenerateContent(sampleConversation(), oneTool());
    ASSERT_TRUE(reply) << reply.error().message();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/cli/ai/complete");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("x-api-key"), "oh_platform_key");
    EXPECT_EQ(r.body,
              R"({"messages":[{"content":"be brief","role":"system"},{"content":"list it","role":"user"},)"
              R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\".\"}","name":"list_dir"},)"
              R"("id":"c1","type":"function"}]},{"content":"[F] a.ts (3 bytes)\n","role":"tool","tool_call_id":"c1"}],)"
              R"("tools":[{"function":{"description":"List","name":"list_dir","parameters":{"type":"object"}},)"
              R"("type":"function"}]})");

    server.replyText("no tools");
    ASSERT_TRUE(llm.GenerateContent({{"human", {agent::MessageText{"hi"}}}}, {}));
    EXPECT_EQ(server.requests()[1].body, R"({"messages":[{"content":"hi","role":"user"}]})");
}

// The proxy replies with flat content and toolCalls fields, read as a single choice whose calls
// have an empty Type. An error status gives "AI proxy error (<status>): " followed by
// error.message when that is non-empty, and the raw body otherwise. A 200 that is not JSON fails
// with a "parse response: " prefix.
TEST(PlatformProxyTest, ReadsRepliesAndErrors) {
    ModelServer server(Format::Platform);
    agent::BackendLLM llm(server.origin(), "k");
    auto ask = [&]() { return llm.GenerateContent({{"human", {agent::MessageText{"hi"}}}}, {}); };

    server.replyRaw(
        200, R"({"content":"calling","toolCalls":[{"id":"t1","name":"read_file","arguments":"{\"path\":\"a\"}"}]})");
    auto reply = ask();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Choices.size(), 1u);
    EXPECT_EQ(reply->Choices[0].Content, "calling");
    ASSERT_EQ(reply->Choices[0].ToolCalls.size(), 1u);
    const auto& call = reply->Choices[0].ToolCalls[0];
    EXPECT_EQ(call.ID, "t1");
    EXPECT_EQ(call.Type, "");
    EXPECT_EQ(call.FunctionCall->Name, "read_file");
    EXPECT_EQ(call.FunctionCall->Arguments, R"({"path":"a"})");

    server.replyRaw(200, R"({"content":"done","toolCalls":[]})");
    reply = ask();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Choices.size(), 1u);
    EXPECT_TRUE(reply->Choices[0].ToolCalls.empty());

    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {500, R"({"error":{"message":"model overloaded"}})", "AI proxy error (500): model overloaded"},
        {403, "<html>forbidden</html>", "AI proxy error (403): <html>forbidden</html>"},
        {429, R"({"error":{"message":""}})", R"(AI proxy error (429): {"error":{"message":""}})"},
        {200, "not json", ""},
    };
    for (const auto& c : cases) {
        server.replyRaw(c.status, c.body);
        auto failed = ask();
        ASSERT_FALSE(failed) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(failed.error().message().rfind("parse response: ", 0), 0u) << failed.error().message();
        } else {
            EXPECT_EQ(failed.error().message(), c.expected);
        }
    }

    // Call wraps a single prompt as one user message and returns the reply's text.
    server.replyText("plain");
    auto text = llm.Call("hello", {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "plain");
    EXPECT_EQ(server.requests().back().body, R"({"messages":[{"content":"hello","role":"user"}]})");
}

// A free port with nothing listening: the connection failure surfaces with the "backend request
// failed: " prefix instead of a proxy status.
TEST(PlatformProxyTest, UnreachableProxy) {
    int port = testsupport::freePort();
    agent::BackendLLM llm("http://127.0.0.1:" + std::to_string(port), "k");
    auto failed = llm.GenerateContent({{"human", {agent::MessageText{"hi"}}}}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("backend request failed: ", 0), 0u) << failed.error().message();
}

// ai maps to assistant, tool and function map to tool, and system is kept. Every other role
// becomes user.
TEST(PlatformProxyTest, MessageConversion) {
    using namespace agent;
    EXPECT_EQ(roleToAPI("ai"), "assistant");
    EXPECT_EQ(roleToAPI("human"), "user");
    EXPECT_EQ(roleToAPI("generic"), "user");
    EXPECT_EQ(roleToAPI("system"), "system");
    EXPECT_EQ(roleToAPI("tool"), "tool");
    EXPECT_EQ(roleToAPI("function"), "tool");
    EXPECT_EQ(roleToAPI("other"), "user");

    // Each message maps to one entry. An empty ai text drops the content key, and two ai text
    // parts join to "ab" with the function-less tool call adding nothing. A function message keeps
    // its text "f" and ignores its result. A generic message with no parts still gets empty
    // content.
    std::vector<ConversationMessage> messages = {
        {"ai", {MessageText{""}}},
        {"ai", {MessageText{"a"}, MessageText{"b"}, MessageToolCall{"x", "", std::nullopt}}},
        {"tool", {MessageToolResult{"1", "n", "r1"}, MessageToolResult{"2", "n", "r2"}}},
        {"tool", {MessageText{"not a result"}}},
        {"function", {MessageText{"f"}, MessageToolResult{"3", "n", "ignored"}}},
        {"generic", {}},
    };
    EXPECT_EQ(convertToAPIMessages(messages), json::parse(R"([
        {"role":"assistant"},
        {"role":"assistant","content":"ab"},
        {"role":"tool"},
        {"role":"tool","content":"f"},
        {"role":"user","content":""}
    ])"));
    // A tool definition with no function part is left out, giving an empty array.
    ToolDefinition bare;
    EXPECT_EQ(convertToolsToAPI({bare}), json::array());
}

// OpenAI form: the base URL's trailing slash does not double in the path. The key goes in a Bearer
// authorization header, with the organization header beside it. An ai turn with only tool calls
// sends content as null.
TEST(OpenAIClientTest, RequestAndHeaders) {
    ModelServer server(Format::OpenAI);
    server.replyText("hi");
    agent::OpenAIOptions o;
    o.token = kKey;
    o.baseURL = server.origin() + "/v1/";
    o.model = "gpt-test";
    o.organization = "org-1";
    auto client = agent::NewOpenAIClient(o);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->GenerateContent(sampleConversation(), oneTool()));
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kKey);
    EXPECT_EQ(r.headers.at("openai-organization"), "org-1");
    EXPECT_EQ(r.headers.count("api-key"), 0u);
    EXPECT_EQ(r.json, json::parse(R"({"model":"gpt-test","messages":[
        {"role":"system","content":"be brief"},
        {"role":"user","content":"list it"},
        {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
          "function":{"name":"list_dir","arguments":"{\"path\":\".\"}"}}]},
        {"role":"tool","tool_call_id":"c1","content":"[F] a.ts (3 bytes)\n"}],
      "tools":[{"type":"function","function":{"name":"list_dir","description":"List","parameters":{"type":"object"}}}]})"));
}

// For Azure, the model option names the deployment in the path and the version goes in the query.
// The key moves to the api-key header, and no authorization header is sent.
TEST(OpenAIClientTest, AzureDeploymentVersionAndKeyHeader) {
    ModelServer server(Format::Azure);
    server.replyText("hi");
    auto client = clientFor(Format::Azure, server);
    auto reply = client->Call("hello", {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "hi");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/openai/deployments/my-deployment/chat/completions?api-version=2024-04-01-preview");
    EXPECT_EQ(r.headers.at("api-key"), kKey);
    EXPECT_EQ(r.headers.count("authorization"), 0u);
}

// Options are checked when the client is built. An empty token fails first, then a base URL that
// is not http or https.
TEST(OpenAIClientTest, ConstructionChecks) {
    agent::OpenAIOptions o;
    o.baseURL = "https://example.invalid/v1";
    o.model = "m";
    EXPECT_EQ(agent::NewOpenAIClient(o).error().message(), "missing the API key");
    o.token = "t";
    o.baseURL = "example.invalid";
    EXPECT_EQ(agent::NewOpenAIClient(o).error().message(),
              "invalid API address \"example.invalid\": want an http or https URL");
}

// Anthropic form: the system message moves to the top-level system field. Tool calls become
// tool_use blocks whose string arguments are parsed into input objects. Consecutive tool messages
// merge into one user turn of tool_result blocks. On the way back, text blocks are concatenated,
// and a tool_use block becomes a tool call with its input serialised back to a string.
TEST(AnthropicClientTest, RequestMergesToolResultsIntoOneUserTurn) {
    ModelServer server(Format::Anthropic);
    server.replyRaw(200, R"({"content":[{"type":"text","text":"Reading "},{"type":"text","text":"now"},
        {"type":"tool_use","id":"tu_1","name":"read_file","input":{"path":"a.ts"}}]})");
    auto client = clientFor(Format::Anthropic, server);
    using namespace agent;
    std::vector<ConversationMessage> messages = {
        {"system", {MessageText{"be brief"}}},
        {"human", {MessageText{"go"}}},
        {"ai",
         {MessageToolCall{"c1", "function", FunctionCall{"list_dir", "{}"}},
          MessageToolCall{"c2", "function", FunctionCall{"read_file", R"({"path":"x"})"}}}},
        {"tool", {MessageToolResult{"c1", "list_dir", "listing"}}},
        {"tool", {MessageToolResult{"c2", "read_file", "content"}}},
    };
    auto reply = client->GenerateContent(messages, oneTool());
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->Choices.size(), 1u);
    EXPECT_EQ(reply->Choices[0].Content, "Reading now");
    ASSERT_EQ(reply->Choices[0].ToolCalls.size(), 1u);
    EXPECT_EQ(reply->Choices[0].ToolCalls[0].ID, "tu_1");
    EXPECT_EQ(reply->Choices[0].ToolCalls[0].FunctionCall->Name, "read_file");
    EXPECT_EQ(reply->Choices[0].ToolCalls[0].FunctionCall->Arguments, R"({"path":"a.ts"})");

    const auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.headers.at("x-api-key"), kKey);
    EXPECT_EQ(r.headers.at("anthropic-version"), "2023-06-01");
    // Tool definitions are flattened to name, description and input_schema, without the function
    // wrapper.
    EXPECT_EQ(r.json, json::parse(R"({"model":"claude-test","max_tokens":8192,"system":"be brief","messages":[
        {"role":"user","content":[{"type":"text","text":"go"}]},
        {"role":"assistant","content":[
            {"type":"tool_use","id":"c1","name":"list_dir","input":{}},
            {"type":"tool_use","id":"c2","name":"read_file","input":{"path":"x"}}]},
        {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"c1","content":"listing"},
            {"type":"tool_result","tool_use_id":"c2","content":"content"}]}],
      "tools":[{"name":"list_dir","description":"List","input_schema":{"type":"object"}}]})"));
}

}  // namespace
