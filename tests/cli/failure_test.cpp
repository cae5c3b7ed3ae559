#include "cli/failure.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace cli {
namespace {

// The hook (reporting, repair) runs for failures and not for a check's "no",
// also when that verdict is wrapped in context; the exit is 1 either way.
TEST(FailureTest, AVerdictExitsOneWithoutTheFailureHook) {
    struct Case {
        const char* label;
        util::Error error;
        const char* printed;
    };
    const Case cases[] = {
        {"failure", util::Error("boom"), "Error: boom\nhook ran\n"},
        {"verdict", util::Error::verdict("out of date"), "Error: out of date\n"},
        {"wrapped verdict", util::Error::wrap("types", util::Error::verdict("out of date")),
         "Error: types: out of date\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(
            {
                setFailureHook(
                    [](const util::Error&, const std::vector<std::string>&) { std::fputs("hook ran\n", stderr); });
                failAndExit(c.error, {"oakhollow"});
            },
            testing::ExitedWithCode(1), std::string("^") + c.printed + "$");
    }
}

}  // namespace
}  // namespace cli
