#pragma once
// A loopback TCP connection inside the test process, for the caller lookups.

#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// A loopback connection inside this process: listener, client end and server end. The client
// binds its address before connecting, so its port is its own: connect() alone may pick a port
// that other connections (or TIME_WAIT remnants) to other servers still use, and the port-only
// lookup takes the first such row.
struct LoopbackConnection {
    explicit LoopbackConnection(const std::string& from = "127.0.0.1")
    {
        listener = SocketCreateTcp();
        EXPECT_TRUE(SocketBindIPv4(listener.get(), "127.0.0.1", 0));
        EXPECT_TRUE(SocketListen(listener.get(), 4));
        uint32_t address = 0;
        EXPECT_TRUE(SocketGetName(listener.get(), &address, &serverPort));
        client = SocketConnectIPv4("127.0.0.1", serverPort, from);
        EXPECT_TRUE(client.valid());
        EXPECT_EQ(SocketAccept(listener.get(), &server), AcceptStatus::Accepted);
        EXPECT_TRUE(SocketGetName(client.get(), &clientAddress, &clientPort));
        EXPECT_TRUE(SocketGetName(server.get(), &serverAddress, &serverPort));
    }
    ScopedFd listener;
    ScopedFd client;
    ScopedFd server;
    uint32_t clientAddress = 0;
    uint32_t serverAddress = 0;
    uint16_t clientPort = 0;
    uint16_t serverPort = 0;
};
