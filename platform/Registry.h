#pragma once
// The registry: a hierarchical store of keys and typed values under
// <root>/var/lib/IVYClientHost/registry/ (HKEY_CURRENT_USER under $XDG_DATA_HOME).
// A key is a folder, a value a small file holding its type and data, replaced atomically.
// Key and value names are matched without regard to case. Results are the Windows error
// codes (REG_ERROR_FILE_NOT_FOUND for a missing key or value). HKCR\AppID and HKCR\CLSID
// exist from the start. Thread-safe as far as the file system is.

#include <cstdint>
#include <string>
#include <vector>

using LSTATUS = int32_t;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS REG_ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS REG_ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS REG_ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS REG_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LSTATUS REG_ERROR_INVALID_DATA = 13;
inline constexpr LSTATUS REG_ERROR_WRITE_FAULT = 29;
inline constexpr LSTATUS REG_ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS REG_ERROR_MORE_DATA = 234;
inline constexpr LSTATUS REG_ERROR_KEY_HAS_CHILDREN = 1020;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// HRESULT_FROM_WIN32 for registry results: 0 stays 0, others become 0x8007xxxx.
constexpr int32_t HResultFromWin32(LSTATUS error)
{
    return error <= 0 ? error : static_cast<int32_t>((static_cast<uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine };

// Redirects later opens of ClassesRoot to HKCU\Software\Classes for this process (the
// per-user registration switches). Without it ClassesRoot is the machine's store only.
void SetPerUserRegistration(bool perUser);
bool IsPerUserRegistration();

// Folder that holds a root's keys (for tests and diagnostics).
std::string RegistryRootFolder(RegRoot root);

// An open key. Closing is automatic; a default-constructed key is closed.
class CRegKey {
public:
    CRegKey() = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    CRegKey(CRegKey&& other) noexcept;
    CRegKey& operator=(CRegKey&& other) noexcept;
    ~CRegKey() = default;

    // Opens an existing key ("AppID\\{...}", backslash separated). REG_ERROR_FILE_NOT_FOUND when
    // any part of the path is missing.
    LSTATUS Open(RegRoot root, const std::wstring& subKey, uint32_t access = KEY_READ);
    LSTATUS Open(const CRegKey& parent, const std::wstring& subKey, uint32_t access = KEY_READ);
    // Opens the key, creating it and its missing parents.
    LSTATUS Create(RegRoot root, const std::wstring& subKey, uint32_t access = KEY_READ | KEY_WRITE);
    LSTATUS Create(const CRegKey& parent, const std::wstring& subKey, uint32_t access = KEY_READ | KEY_WRITE);
    void Close();
    bool IsOpen() const { return !folder.empty(); }

    // Raw value: its type and bytes (strings are UTF-16LE with their terminating zero, as
    // they were set). An empty name is the key's default value.
    LSTATUS QueryValue(const std::wstring& name, uint32_t& type, std::vector<uint8_t>& data) const;
    // A REG_SZ or REG_EXPAND_SZ value of at most maxChars characters including its
    // terminating zero. REG_ERROR_INVALID_DATA for another type or a value without a terminating
    // zero, REG_ERROR_MORE_DATA when it does not fit.
    LSTATUS QueryStringValue(const std::wstring& name, std::wstring& value, size_t maxChars) const;
    LSTATUS QueryDWORDValue(const std::wstring& name, uint32_t& value) const;

    LSTATUS SetValue(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data);
    // Stores the text in UTF-16LE with its terminating zero.
    LSTATUS SetStringValue(const std::wstring& name, const std::wstring& value, uint32_t type = REG_SZ);
    LSTATUS SetDWORDValue(const std::wstring& name, uint32_t value);
    // REG_ERROR_FILE_NOT_FOUND when there is no such value.
    LSTATUS DeleteValue(const std::wstring& name);
    // Deletes an empty subkey (only values, no subkeys of its own); REG_ERROR_KEY_HAS_CHILDREN
    // otherwise.
    LSTATUS DeleteSubKey(const std::wstring& subKey);
    // Deletes a subkey with everything below it.
    LSTATUS RecurseDeleteKey(const std::wstring& subKey);

private:
    // A key below a predefined root (HKEY_CLASSES_ROOT: the user's classes in per-user mode).
    LSTATUS OpenPredefined(RegRoot root, const std::wstring& subKey, uint32_t access, bool create);
    LSTATUS OpenFolder(const std::string& base, const std::wstring& subKey, uint32_t access, bool create);

    std::string folder;  // the key's folder; empty when closed
    uint32_t access = 0;
};
