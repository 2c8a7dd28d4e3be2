// Stand-in for the web request callback while IVYClientHost/HttpRequestCallBackProc.cpp does
// not exist: answers every request with an empty body. Built only in that case.

#include "IVYClientHost/WebCommand.h"

int HttpRequestCallBackProc(void* /*userData*/, uint32_t /*callerPid*/, HttpRequest /*request*/,
                            const uint8_t* /*body*/, uint32_t /*bodyLength*/, CSmartBuffer* /*response*/)
{
    return 0;
}
