// Fuzz target: the router of IPC messages (CIVYModuleBase::RouteMessageCallBackProc) over a
// sequence of messages, so that later messages meet the state earlier ones left (URLs
// reported, policies handed over, tokens asked for, policies dropped).
//
// Input: messages, each a little-endian 16-bit length and that many bytes (the last one
// takes what is left). Checked after every message: the reply is a 12-byte header with
// command 0 and the body length of what follows; a message under 12 bytes is refused with
// 0xDB000001 and result 2; a command the router does not serve gets 0xDB000010; each URL
// list holds at most one entry per session.

#include "IVYClientHost/IVYModuleBase.h"
#include "foundation/LittleEndian.h"
#include "foundation/SmartBuffer.h"
#include "tests/fuzz/FuzzStateRoot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void CheckOneEntryPerSession(const SessionUrlList& list) {
    std::set<uint32_t> sessions;
    for (const auto& entry : list) {
        if (!sessions.insert(entry.first).second) Fail("a URL list holds a session twice");
    }
}

bool Served(uint32_t command) {
    return command == 81 || command == 83 || command == 86 || command == 87 || command == 91;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsePrivateStateRoot();
    CIVYModuleBase module;

    size_t offset = 0;
    while (offset < size) {
        size_t length = size - offset;
        if (length >= 2) {
            size_t declared = data[offset] | static_cast<size_t>(data[offset + 1]) << 8;
            offset += 2;
            length = std::min(declared, size - offset);
        } else {
            offset += length;
            length = 0;
        }
        const uint8_t* message = data + offset;
        offset += length;

        CSmartBuffer reply;
        int result = CIVYModuleBase::RouteMessageCallBackProc(nullptr, length ? message : nullptr,
                                                              static_cast<uint32_t>(length), &reply, &module);
        if (reply.GetSize() < 12) Fail("the reply is shorter than its header");
        const uint8_t* head = reply.GetData();
        if (ReadU32LE(head) != 0) Fail("the reply's command is not 0");
        if (ReadU32LE(head + 8) != reply.GetSize() - 12) Fail("the reply's body length differs from its body");
        if (length < 12) {
            if (result != 2 || ReadU32LE(head + 4) != 0xDB000001) Fail("a short message was not refused");
        } else {
            if (result != 0) Fail("a whole message did not return 0");
            if (!Served(ReadU32LE(message)) && ReadU32LE(head + 4) != 0xDB000010) Fail("an unknown command was not refused");
        }
        CheckOneEntryPerSession(module.SessionUrls(false));
        CheckOneEntryPerSession(module.SessionUrls(true));
    }
    return 0;
}
