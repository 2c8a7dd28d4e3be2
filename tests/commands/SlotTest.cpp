// The binary contract: every method of IIVYClient sits at its table slot.

#include "component/IIVYClient.h"
#include "tests/commands/RecordingClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pairs the slot SlotOf reads from the compiled member pointer with the slot the contract
// requires. The name is kept for the failure message.
struct SlotCase {
    const char* method;
    int actual;
    int expected;
};

// #name stringizes the method, so the label and the member pointer can never name different
// methods.
#define SLOT(name, slot) SlotCase{#name, SlotOf(&IIVYClient::name), slot}

TEST(IIVYClientSlots, EveryMethodSitsAtItsSlot)
{
    // Slots 0–2 are IUnknown, 3–6 are IDispatch, and the interface methods follow from 7 to 56
    // without gaps. Reserved10 and Reserved44 keep their places.
    const std::vector<SlotCase> cases = {
        SLOT(QueryInterface, 0),         SLOT(AddRef, 1),
        SLOT(Release, 2),                SLOT(GetTypeInfoCount, 3),
        SLOT(GetTypeInfo, 4),            SLOT(GetIDsOfNames, 5),
        SLOT(Invoke, 6),                 SLOT(GetClientVersion, 7),
        SLOT(SetupClient, 8),            SLOT(GetFinger, 9),
        SLOT(Reserved10, 10),            SLOT(GetAuthToken, 11),
        SLOT(NavigateUrl, 12),           SLOT(ExecuteCS, 13),
        SLOT(SetUpdatePolicy, 14),       SLOT(GetClientIP, 15),
        SLOT(GWLogout, 16),              SLOT(RunSetup, 17),
        SLOT(GetDownloadProgress, 18),   SLOT(IsInstallComplete, 19),
        SLOT(Initialize, 20),            SLOT(SetDigestAlg, 21),
        SLOT(SetChooseSingleCert, 22),   SLOT(AddFilter, 23),
        SLOT(ClearFilter, 24),           SLOT(P1Sign, 25),
        SLOT(P1SignString, 26),          SLOT(P7Sign, 27),
        SLOT(P7SignString, 28),          SLOT(Finalize, 29),
        SLOT(GetSignVersion, 30),        SLOT(GetSignCert, 31),
        SLOT(GetLastErrorCode, 32),      SLOT(GetLastErrorMessage, 33),
        SLOT(DestoryAuth, 34),           SLOT(GetSignCertType, 35),
        SLOT(GetSignHash, 36),           SLOT(CallQueueEnable, 37),
        SLOT(CallQueueClear, 38),        SLOT(CallQueueGet, 39),
        SLOT(DoClientSecurityCheck, 40), SLOT(GetProtocolVersion, 41),
        SLOT(ChangePinCode, 42),         SLOT(WaitSetPolicyFinish, 43),
        SLOT(Reserved44, 44),            SLOT(GetVersion, 45),
        SLOT(SetLanguage, 46),           SLOT(GetAttribute, 47),
        SLOT(SetParentWindow, 48),       SLOT(GetPinCode, 49),
        SLOT(SetPolicy, 50),             SLOT(GetSessionToken, 51),
        SLOT(SetForcePinDialog, 52),     SLOT(MessageAuth, 53),
        SLOT(GetPhoto, 54),              SLOT(GetCertList, 55),
        SLOT(P1SignWithPin, 56),
    };
    for (const SlotCase& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.method;
    // An interface object is its table pointer and nothing else.
    EXPECT_EQ(sizeof(IIVYClient), sizeof(void*));
}

// Calls raw function-table entries by index, as a caller that knows only the slot numbers
// does, and checks which method ran. This also confirms how SlotOf reads member pointers.
TEST(IIVYClientSlots, RawTableEntriesReachTheRecordedMethod)
{
    CRecordingClient recorder;
    IIVYClient* client = &recorder;
    // The object's first word is its function-table pointer. Each entry is called as a plain
    // function with the object as an explicit first argument.
    void** table = *reinterpret_cast<void***>(client);

    using NumberEntry = HRESULT (*)(IIVYClient*, int32_t*);
    using TextEntry = HRESULT (*)(IIVYClient*, BSTR*);
    // The number slots are methods whose only parameter is an int32_t out, and the text slots have
    // only a BSTR out. These are the only shapes the two entry types can call without passing
    // wrong arguments.
    const std::vector<int> numberSlots = {10, 18, 19, 24, 29, 32, 34, 38, 44};
    const std::vector<int> textSlots = {7, 30, 31, 33, 35, 36, 39, 41, 45, 49, 55};

    for (int slot : numberSlots) {
        int32_t out = -1;
        reinterpret_cast<NumberEntry>(table[slot])(client, &out);
        ASSERT_FALSE(recorder.Calls().empty()) << slot;
        // The recorder must log exactly the index that was called, with no arguments. Its default
        // number answer is 0.
        EXPECT_EQ(recorder.Calls().back(), (RecordedCall{slot, {}})) << slot;
        EXPECT_EQ(out, 0) << slot;
    }
    recorder.SetTextAnswer(L"t");
    for (int slot : textSlots) {
        BSTR out = nullptr;
        reinterpret_cast<TextEntry>(table[slot])(client, &out);
        EXPECT_EQ(recorder.Calls().back(), (RecordedCall{slot, {}})) << slot;
        // A null BSTR becomes "(null)", so a missing answer fails the comparison instead of
        // building a wstring from a null pointer. The caller owns a BSTR received through an out
        // parameter, so it is freed here.
        EXPECT_EQ(std::wstring(out ? out : L"(null)"), L"t") << slot;
        SysFreeString(out);
    }
}

}  // namespace
