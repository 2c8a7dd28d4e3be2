// The web server's caller lookup by the client's port, on real loopback connections.

#include "http/HttpServer.h"
#include "platform/Thread.h"
#include "tests/platform/LoopbackConnection.h"

#include <gtest/gtest.h>

namespace {

TEST(CallerPid, GetPidFromPortNamesOnlyALiveLoopbackClient)
{
    LoopbackConnection own;
    EXPECT_EQ(GetPidFromPort(own.clientPort), GetCurrentProcessId());

    uint16_t closedPort = 0;
    {
        LoopbackConnection gone;
        closedPort = gone.clientPort;
        gone.client.reset();
        gone.server.reset();
    }
    // The closed client end may linger in TIME_WAIT, which no process owns.
    EXPECT_EQ(GetPidFromPort(closedPort), 0u);

    // Two different loopback addresses: not loopback to loopback, so no match.
    LoopbackConnection across("127.0.0.2");
    EXPECT_EQ(GetPidFromPort(across.clientPort), 0u);
}

}  // namespace
