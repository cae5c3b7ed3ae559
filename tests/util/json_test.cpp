#include "util/json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonTextTest, KeepsMemberOrderAndEscapesLikeThePlatformExpects) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["z"] = "<b>&</b>\xe2\x80\xa8";
    value["a"] = std::string("bad \xff byte");
    EXPECT_EQ(util::jsonText(value), R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e\u2028","a":"bad � byte"})");
    EXPECT_EQ(util::jsonText(value["z"]), R"("\u003cb\u003e\u0026\u003c/b\u003e\u2028")");
    EXPECT_EQ(util::jsonText(nlohmann::ordered_json{{"k", 1}}, 2), "{\n  \"k\": 1\n}");
}

TEST(JsonTextTest, SortedFormOrdersKeysAndEscapesNothingElse) {
    nlohmann::json value = {{"z", "<&>"}, {"a", std::string("\xff")}};
    EXPECT_EQ(util::jsonTextSorted(value), R"({"a":"�","z":"<&>"})");
}

TEST(ParseJsonTest, ErrorsReadLikeTheDecoder) {
    auto blank = util::parseJson(" \n\t");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "unexpected end of JSON input");
    auto broken = util::parseJson<nlohmann::json>("{x");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("parse error at line 1, column 2: ", 0), 0u) << broken.error().message();
    auto ordered = util::parseJson(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

TEST(TextMemberTest, Cases) {
    struct Case {
        const char* text;
        std::string value;
        std::string error;
    } cases[] = {
        {R"({"api_key": "oa_1"})", "oa_1", ""},
        {R"({"api_key": null})", "", ""},
        {R"({"other": "x"})", "", ""},
        {"null", "", ""},
        {R"({"api_key": 7})", "", R"(json: cannot unmarshal number into field "api_key" of type string)"},
        {R"({"api_key": true})", "", R"(json: cannot unmarshal bool into field "api_key" of type string)"},
        {"[1]", "", "json: cannot unmarshal array into an object"},
        {"\"text\"", "", "json: cannot unmarshal string into an object"},
        {"", "", "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = util::textMember(c.text, "api_key");
        EXPECT_EQ(got ? "" : got.error().message(), c.error);
        if (got) {
            EXPECT_EQ(*got, c.value);
        }
    }
}

TEST(ErrorMessageInTest, Shapes) {
    struct Case {
        const char* body;
        util::ErrorShape shape;
        std::optional<std::string> message;
    } cases[] = {
        {R"({"error":{"code":"x","message":"Invalid API key"}})", util::ErrorShape::Nested, "Invalid API key"},
        {R"({"error":{"message":""}})", util::ErrorShape::Nested, std::nullopt},
        {R"({"error":"flat"})", util::ErrorShape::Nested, std::nullopt},
        {R"({"error":"flat"})", util::ErrorShape::NestedOrText, "flat"},
        {R"({"error":{"message":5}})", util::ErrorShape::NestedOrText, std::nullopt},
        {"plain text", util::ErrorShape::NestedOrText, std::nullopt},
        {"", util::ErrorShape::Nested, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(util::errorMessageIn(c.body, c.shape), c.message);
    }
}

}  // namespace
