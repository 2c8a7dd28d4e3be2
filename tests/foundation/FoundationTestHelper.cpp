// Second process for the foundation tests.
//   mutex <name>    holds the named mutex, prints "locked", releases it when stdin closes
//   holdlog <path>  holds the log file open, prints "held", closes it when stdin closes
//   logexit <token> logs 500 lines "<token> <n>" through WriteLog and returns from main at once
#include "foundation/DebugLogMgr.h"
#include "foundation/Locks.h"
#include "foundation/TextHelpers.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void WaitForInputToClose()
{
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::wstring argument = Utf8ToWide(argv[2]);
    if (std::strcmp(argv[1], "mutex") == 0) {
        CCusMutex mutex(argument);
        std::cout << "locked" << std::endl;
        WaitForInputToClose();
        return 0;
    }
    if (std::strcmp(argv[1], "holdlog") == 0) {
        CLogFile file;
        uint32_t rc = file.Open(argument, true, true, false, true);
        std::cout << (rc == 0 ? "held" : "failed " + std::to_string(rc)) << std::endl;
        WaitForInputToClose();
        return rc == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "logexit") == 0) {
        for (int i = 0; i < 500; ++i)
            WriteLog(LogSite {LOG_INFO, L"FoundationTestHelper.cpp", L"main", __LINE__}, L"%s %d", argv[2], i);
        return 0;  // the queue is written at exit
    }
    return 2;
}
