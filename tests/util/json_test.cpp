/*
 * Checks the JSON helpers by feeding literal text and comparing the exact output or error message,
 * so the expected strings fix the wording that callers and users see. It covers serialising with
 * jsonText and jsonTextSorted, parsing with parseJson, and reading typed members with textMember,
 * errorMessageIn and decodeObject. decodeAccount shows how decodeObject is meant to be used. A
 * callback gets a JsonFields reader and the target struct, and reads each member in turn. For the
 * "owner" sub-object it builds a second reader on the outer reader's error(), so a failure inside
 * it comes back through the same result.
 */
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

// For the unordered type, keys come out sorted ("a" before "z") and HTML characters stay as
// written. The invalid byte still becomes the replacement character.
TEST(JsonTextTest, SortedFormOrdersKeysAndEscapesNothingElse) {
    nlohmann::json value = {{"z", "<&>"}, {"a", std::string("\xff")}};
    EXPECT_EQ(util::jsonTextSorted(value), R"({"a":"�","z":"<&>"})");
}

// Whitespace-only input gives the same end-of-input message as empty input. A syntax error gives a
// message that starts with its line and column. With no template argument the result keeps member
// order, as the round trip of {"b":1,"a":2} shows.
TEST(ParseJsonTest, ErrorsReadLikeTheDecoder) {
    auto blank = util::parseJson(" \n\t");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "unexpected end of JSON input");
    auto broken = util::parseJson<nlohmann::json>("{x");
    ASSERT_FALSE(broken);
    // rfind(prefix, 0) == 0 is a starts-with test, so only the fixed prefix is pinned and the
    // parser's own detail after it may vary.
    EXPECT_EQ(broken.error().message().rfind("parse error at line 1, column 2: ", 0), 0u) << broken.error().message();
    auto ordered = util::parseJson(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

// A null member, an absent member and a top-level null all give an empty string without error. A
// non-string member, a non-object document or empty input give an error that names the JSON kind
// found.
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
        // The error text (empty on success) is compared first, so a case that wrongly succeeds or
        // fails shows the actual message in the failure output.
        EXPECT_EQ(got ? "" : got.error().message(), c.error);
        if (got) {
            EXPECT_EQ(*got, c.value);
        }
    }
}

// With Nested, only a non-empty string "message" inside an "error" object counts. NestedOrText
// also accepts a flat string "error". Anything else, including non-JSON text and an empty body,
// gives nullopt rather than an error.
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

struct Account {
    std::string Name;
    bool Active = false;
    long long Seats = 0;
    std::vector<std::string> Tags;
    std::string OwnerEmail;
};

// Members are read in a fixed order, and that order decides which wrong member is reported first.
// A member that is null leaves its field at the default, as {"name":null} shows.
util::Result<Account> decodeAccount(const std::string& body) {
    return util::decodeObject<Account>(body, [](util::JsonFields<nlohmann::ordered_json>& r, Account& a) {
        r.str("name", a.Name);
        r.boolean("active", a.Active);
        r.integer("seats", a.Seats);
        r.strings("tags", a.Tags);
        if (const auto* owner = r.object("owner")) {
            util::JsonFields<nlohmann::ordered_json> o(*owner, r.error());
            o.str("email", a.OwnerEmail);
        }
    });
}

// Unknown members such as "extra" are ignored, and a null inside a string array becomes "". Errors
// name the member and the expected type, and a member of the inner object is named by its own key.
// When several members are wrong, only the first one read is reported.
TEST(DecodeObjectTest, ReadsMembersAndNamesTheFirstWrongOne) {
    auto ok =
        decodeAccount(R"({"name":"acme","active":true,"seats":3,"tags":["a",null],"owner":{"email":"o@x"},"extra":1})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->Name, "acme");
    EXPECT_TRUE(ok->Active);
    EXPECT_EQ(ok->Seats, 3);
    EXPECT_EQ(ok->Tags, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(ok->OwnerEmail, "o@x");

    auto empty = decodeAccount(R"({"name":null})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Name, "");
    EXPECT_TRUE(decodeAccount("null"));

    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"name":5})", R"(json: cannot unmarshal number into field "name" of type string)"},
        {R"({"active":"yes"})", R"(json: cannot unmarshal string into field "active" of type bool)"},
        {R"({"seats":1.5})", R"(json: cannot unmarshal number into field "seats" of type int)"},
        {R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type []string)"},
        {R"({"tags":[1]})", R"(json: cannot unmarshal number into field "tags" of type string)"},
        {R"({"owner":[]})", R"(json: cannot unmarshal array into field "owner" of type object)"},
        {R"({"owner":{"email":false}})", R"(json: cannot unmarshal bool into field "email" of type string)"},
        // The first wrong member is the one named.
        {R"({"name":1,"active":2})", R"(json: cannot unmarshal number into field "name" of type string)"},
        {"[]", "json: cannot unmarshal array into an object"},
        {"", "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = decodeAccount(c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
