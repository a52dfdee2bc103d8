// Arguments on Linux are bytes: the program refuses those that are not UTF-8 rather than guess.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CliLinux, RefusesNamesThatAreNotUtf8) {
    const std::vector<std::vector<std::string>> cases{
        {"zvrpf-c-\xFF"}, {"ok", "\xC3"},       {"\xED\xA0\x80"},
        {"\xC0\xAF"},     {"\xF4\x90\x80\x80"}, {"--wait-exit", "1", "\x80"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result =
            zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME), arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("is not valid UTF-8"), std::string::npos);
    }
}

} // namespace
