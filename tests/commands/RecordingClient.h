#pragma once
// A client automation object for tests: every call is recorded with the table slot it came
// through and its arguments; the out values are the ones the test sets.

#include "component/IIVYClient.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// One argument as it arrived: a null BSTR, a text, or a number (every integer kind widened).
using RecordedArg = std::variant<std::nullptr_t, std::wstring, int64_t>;

struct RecordedCall {
    int slot;
    std::vector<RecordedArg> args;
    bool operator==(const RecordedCall&) const = default;
};

// The table slot of an IIVYClient method: taken from the member pointer as the Itanium C++
// ABI lays it out (a virtual member pointer holds 1 + the slot's byte offset).
template <typename Method>
int SlotOf(Method method)
{
    static_assert(sizeof(Method) == 2 * sizeof(uintptr_t));
    uintptr_t words[2];
    __builtin_memcpy(words, &method, sizeof words);
    return static_cast<int>((words[0] - 1) / sizeof(void*));
}

class CRecordingClient final : public CDispatchWithoutTypeInfo<IIVYClient> {
public:
    CRecordingClient() = default;
    CRecordingClient(const CRecordingClient&) = delete;
    CRecordingClient& operator=(const CRecordingClient&) = delete;
    ~CRecordingClient() = default;

    // What every long out-parameter receives.
    void SetNumberAnswer(int32_t value);
    // What every BSTR out-parameter receives; nullopt hands out a null BSTR.
    void SetTextAnswer(std::optional<std::wstring> value);
    // Leaves every out-parameter untouched.
    void SetLeaveOutUntouched(bool leave);

    std::vector<RecordedCall> Calls() const;
    // The calls without the SetParentWindow that precedes every command.
    std::vector<RecordedCall> CommandCalls() const;
    void ClearCalls();

    // The object is owned by the test (a local or member); references are only counted.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    IIVYCLIENT_METHODS(IIVYCLIENT_DECLARE_OVERRIDE)

private:
    HRESULT Number(int slot, std::vector<RecordedArg> args, int32_t* out);
    HRESULT Text(int slot, std::vector<RecordedArg> args, BSTR* out);

    mutable std::mutex lock;
    std::vector<RecordedCall> calls;
    int32_t numberAnswer = 0;
    std::optional<std::wstring> textAnswer = std::wstring();
    bool leaveOutUntouched = false;
    std::atomic<uint32_t> references{1};
};
