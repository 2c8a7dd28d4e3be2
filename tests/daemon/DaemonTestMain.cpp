#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/daemon/DaemonTestSupport.h"

int main(int argc, char** argv)
{
    // The daemon under test starts this program as its session copy.
    if (argc > 1 && std::string(argv[1]) == "-UserProcess")
        return RunUserProcessMode();

    // Every test runs in a state root of its own, never in the real "/".
    daemontest::TempDir root;
    setenv("IVYCLIENTHOST_ROOT", root.path.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
