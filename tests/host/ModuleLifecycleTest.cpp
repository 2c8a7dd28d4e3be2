/*
 * Runs the client host module through its whole lifetime and checks what it leaves behind. A
 * user-mode CIVYModuleBase is initialised on another thread, and once it is destroyed its HTTP and
 * HTTPS ports must stop accepting connections. A CIVYClientHostExeModule is kept retrying by a
 * second pipe endpoint and must be destroyed quickly. The service module's WinMain is run with no
 * key and with /regserver.
 */
#include "http/HttpServer.h"
#include "IVYClientHost/ExeModule.h"
#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/ServiceModule.h"
#include "ipc/PipeIpc.h"
#include "platform/Registry.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

class ModuleLifecycleTest : public ::testing::Test {
protected:
    TempRoot root;
};

TEST_F(ModuleLifecycleTest, AUserModeModuleStopsEveryThreadItStartedWhenDestroyed)
{
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
    {
        CIVYModuleBase module;
        EXPECT_EQ(module.m_httpContext.pModule, &module);
        EXPECT_EQ(module.m_httpContext.bHttps, 0);
        EXPECT_EQ(module.m_httpsContext.pModule, &module);
        EXPECT_EQ(module.m_httpsContext.bHttps, 1);
        EXPECT_EQ(module.m_httpsServer->useTls, 1);
        EXPECT_EQ(module.m_bUserProcess, 0);

        // Set before StartAuthProcessWatch and Init so that both see a user-process module; the
        // constructor leaves it at 0, as checked above.
        module.m_bUserProcess = 1;
        module.StartAuthProcessWatch();
        // Init runs on its own thread and is joined here, so the pipe and both servers are up
        // before any port is read.
        std::thread init([&] { EXPECT_EQ(module.Init(), 0); });
        init.join();
        EXPECT_TRUE(module.m_pipeIpc->IsRunning());
        httpPort = module.m_httpServer->GetPort();
        httpsPort = module.m_httpsServer->GetPort();
        ASSERT_NE(httpPort, 0);
        ASSERT_NE(httpPort, 0xFFFF);
        ASSERT_NE(httpsPort, 0xFFFF);
        EXPECT_TRUE(CanConnect(httpPort));
        EXPECT_TRUE(CanConnect(httpsPort));
        // Let the watch make a few passes over the table while the servers run.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // The module's scope has closed, so its destructor must have stopped both listeners and the
    // threads behind them.
    EXPECT_FALSE(CanConnect(httpPort));
    EXPECT_FALSE(CanConnect(httpsPort));
}

TEST_F(ModuleLifecycleTest, DestroyingAUserCopyDuringItsPipeRetriesEndsInit)
{
    // Another endpoint holds object 10086 of this session, so Init keeps retrying.
    CPipeIpc holder;
    holder.SetObjectId(static_cast<uint16_t>(IVY_PIPE_OBJECT_ID));
    // The holder keeps the pipe object id taken, so the module's own pipe cannot start and Init
    // stays in its retries.
    ASSERT_EQ(holder.Start(nullptr, nullptr, 10000, 1), 0u);
    auto module = std::make_unique<CIVYClientHostExeModule>();
    module->Base().m_bUserProcess = 1;
    module->StartInitThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(module->Base().m_pipeIpc->IsRunning());
    // The retries run for about ten seconds; the stop cuts them short.
    auto destroying = std::chrono::steady_clock::now();
    module.reset();
    // Returning in under five seconds proves the destructor stopped the init thread instead of
    // waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - destroying, std::chrono::seconds(5));
    holder.Stop();
}

TEST_F(ModuleLifecycleTest, StartWithoutTheAppIdKeyReturnsTheRegistryError)
{
    CIVYClientHostServiceModule module;
    EXPECT_EQ(module.WinMain(1, L""), 2);
    EXPECT_EQ(module.GetStatus().dwWin32ExitCode, 2u);
    EXPECT_EQ(module.GetStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(module.Base().m_pipeIpc->IsRunning());
}

TEST_F(ModuleLifecycleTest, RegServerLeavesTheAppIdWithoutLocalService)
{
    CRegKey key;
    ASSERT_EQ(key.Create(RegRoot::ClassesRoot, std::wstring(L"AppID\\") + SERVICE_MODULE_APPID), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(L"LocalService", L"IVYClientHost"), ERROR_SUCCESS);
    CIVYClientHostServiceModule module;
    EXPECT_EQ(module.WinMain(1, L"/regserver"), 0);
    std::wstring value;
    // The key opened before registration now finds no LocalService value, so /regserver removed
    // it.
    EXPECT_EQ(key.QueryStringValue(L"LocalService", value, 260), REG_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(module.IsInstalled());
}

}  // namespace
