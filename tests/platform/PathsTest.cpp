// The state root another process works in, read from its environment.

#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The table pins the lookup rules: only an entry whose name is exactly IVYCLIENTHOST_ROOT counts,
// the first such entry wins, a missing entry or an empty value gives "/", and trailing slashes are
// dropped, so "///" also ends as "/".
TEST(StateRootOfEnvironment, FirstRootEntryByTheSameRulesAsOurs)
{
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        const char* root;
    };
    const Case cases[] = {
        {"no entry: the default", {"PATH=/bin", "HOME=/root"}, "/"},
        {"empty value: the default", {"IVYCLIENTHOST_ROOT="}, "/"},
        {"plain", {"A=b", "IVYCLIENTHOST_ROOT=/tmp/r1"}, "/tmp/r1"},
        {"trailing slashes dropped", {"IVYCLIENTHOST_ROOT=/tmp/r1//"}, "/tmp/r1"},
        {"only slashes", {"IVYCLIENTHOST_ROOT=///"}, "/"},
        {"first of two counts", {"IVYCLIENTHOST_ROOT=/one", "IVYCLIENTHOST_ROOT=/two"}, "/one"},
        {"longer name is another variable", {"IVYCLIENTHOST_ROOT_OLD=/old"}, "/"},
        {"name as a suffix is another variable", {"MY_IVYCLIENTHOST_ROOT=/x"}, "/"},
    };
    // The case name is streamed into the failure message, so a failing row names itself without a
    // trace scope.
    for (const Case& c : cases)
        EXPECT_EQ(StateRootOfEnvironment(c.environment), c.root) << c.name;
}

}  // namespace
