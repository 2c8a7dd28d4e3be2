/*
 * Emulates a registry on the file system: each key is a folder and each value is a file named "="
 * plus the encoded name, holding a 4-byte little-endian type followed by the data. The classes and
 * machine roots sit under StatePath, and the current-user root under the user's data folder; the
 * per-user flag sends the classes root to the current user's Software\Classes instead. CRegKey
 * keeps only the resolved folder and the access mask it was opened with. Open and Create walk each
 * path part case-insensitively through FindEntry, and Create also makes missing folders. Writes go
 * through a temporary ".tmp-" file in the key folder, which the lookups skip because its name
 * starts with '.'.
 */
#include "platform/Registry.h"

#include "platform/LittleEndian.h"
#include "platform/Utf.h"
#include "platform/Paths.h"
#include "platform/ScopedFd_linux.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read by OpenPredefined on every open, so a change affects later opens of the classes root but
// not keys already open.
std::atomic<bool> g_perUser{false};

// Largest data payload accepted; a stored file may hold 4 more bytes for the type header.
constexpr size_t kMaxValueBytes = 1024 * 1024;

// Maps an errno to a registry status; `otherwise` covers every code not listed, so each caller
// picks its own fallback.
LSTATUS ErrorFromErrno(int error, LSTATUS otherwise)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return REG_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return REG_ERROR_ACCESS_DENIED;
    case ENOMEM:
        return REG_ERROR_NOT_ENOUGH_MEMORY;
    case ENOTEMPTY:
    case EEXIST:
        return REG_ERROR_KEY_HAS_CHILDREN;
    default:
        return otherwise;
    }
}

// Names become file names: UTF-8 with '%', '/', control bytes and a leading '.' or '='
// written as %XX, so a value file ("=" + name) never looks like a key folder and no name
// can be "." or "..".
std::string EncodeName(const std::wstring& name)
{
    // Escaping works on UTF-8 bytes, so multibyte characters pass through unchanged. For example
    // ".a/b" becomes "%2Ea%2Fb" and "=x" becomes "%3Dx".
    std::string utf8 = WideToUtf8(name);
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        bool escape = c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && (c == '.' || c == '='));
        if (escape) {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reverses EncodeName: "%2Fb" reads 0x2F at i=0, then i becomes 2 and the loop's ++ moves on to
// 'b'. Any other byte is copied as it is.
std::wstring DecodeName(const std::string& encoded)
{
    std::string bytes;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            char hex[3] = {encoded[i + 1], encoded[i + 2], 0};
            bytes += static_cast<char>(std::strtoul(hex, nullptr, 16));
            i += 2;
        } else {
            bytes += encoded[i];
        }
    }
    return Utf8ToWide(bytes.c_str());
}

// Compares one wide character at a time with towlower, so names of different lengths never match.
bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry of `folder` that stands for `name` (a subkey folder, or a value file when
// `value`), matched without regard to case. Empty when there is none.
std::string FindEntry(const std::string& folder, const std::wstring& name, bool value)
{
    // Tries the exact encoded name first, which needs only a stat, before falling back to scanning
    // the whole folder.
    std::string exact = (value ? "=" : "") + EncodeName(name);
    std::string exactPath = folder + "/" + exact;
    if (value ? IsRegularFile(exactPath) : IsDirectory(exactPath))
        return exact;
    const ScopedDir dir(opendir(folder.c_str()));
    if (!dir)
        return {};
    std::string found;
    while (dirent* entry = readdir(dir.get())) {
        std::string entryName = entry->d_name;
        // Skips ".", ".." and dot-prefixed temporary files, which no encoded name can produce.
        if (entryName.empty() || entryName[0] == '.')
            continue;
        bool isValueFile = entryName[0] == '=';
        if (isValueFile != value)
            continue;
        // A value entry drops its "=" prefix before decoding, so both kinds are compared on the
        // bare name.
        std::wstring decoded = DecodeName(value ? entryName.substr(1) : entryName);
        std::string path = folder + "/" + entryName;
        if (EqualNoCase(decoded, name) && (value ? IsRegularFile(path) : IsDirectory(path))) {
            found = entryName;
            break;
        }
    }
    return found;
}

// Splits on backslashes and drops empty parts: "\\Software\\\\Foo\\" gives {"Software", "Foo"}. An
// empty path gives no parts, so ResolveKey returns the base itself.
std::vector<std::wstring> SplitKeyPath(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    std::wstring current;
    for (wchar_t c : path) {
        if (c == L'\\') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

std::string UserDataHome()
{
    // Only absolute settings count; a relative XDG_DATA_HOME or HOME falls through to the next
    // source, and last of all to the password database.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return xdg;
    std::string home;
    if (const char* value = std::getenv("HOME"); value && *value == '/') {
        home = value;
    } else {
        struct passwd pw {};
        struct passwd* result = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
            home = result->pw_dir;
    }
    // An empty result leaves the current-user root empty, which EnsurePredefined turns into an
    // access-denied open.
    if (home.empty())
        return {};
    return home + "/.local/share";
}

std::string UserClassesFolder()
{
    std::string user = RegistryRootFolder(RegRoot::CurrentUser);
    return user.empty() ? std::string() : user + "/Software/Classes";
}

// The keys every system has: the classes roots hold AppID and CLSID from the start.
bool EnsurePredefined(const std::string& folder, bool classes)
{
    // The AppID and CLSID results are ignored, so only a failure to create the root itself fails
    // the open.
    if (folder.empty() || !CreateDirectories(folder, 0755))
        return false;
    if (classes) {
        CreateDirectories(folder + "/AppID", 0755);
        CreateDirectories(folder + "/CLSID", 0755);
    }
    return true;
}

// Walks (and when `create`, makes) the key folders below `base`.
LSTATUS ResolveKey(const std::string& base, const std::wstring& subKey, bool create, std::string& out)
{
    std::string folder = base;
    for (const std::wstring& part : SplitKeyPath(subKey)) {
        std::string entry = FindEntry(folder, part, false);
        if (entry.empty()) {
            if (!create)
                return REG_ERROR_FILE_NOT_FOUND;
            entry = EncodeName(part);
            // EEXIST is accepted so that a folder created meanwhile by someone else still
            // resolves.
            if (mkdir((folder + "/" + entry).c_str(), 0755) != 0 && errno != EEXIST)
                return ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
        }
        folder += "/" + entry;
    }
    out = folder;
    return ERROR_SUCCESS;
}

bool WantsWrite(uint32_t access)
{
    // True if either bit is present; this decides whether OpenFolder demands a writable folder.
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
}

// Deletes value files and subfolders depth-first. It keeps going past failures and reports the
// last one.
LSTATUS RemoveTree(const std::string& path)
{
    LSTATUS result = ERROR_SUCCESS;
    {
        // The directory stream is closed at the end of this block, before rmdir runs on the
        // folder.
        const ScopedDir dir(opendir(path.c_str()));
        if (!dir)
            return ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
        while (dirent* entry = readdir(dir.get())) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = path + "/" + name;
            if (IsDirectory(child)) {
                if (LSTATUS r = RemoveTree(child); r != ERROR_SUCCESS)
                    result = r;
            } else if (unlink(child.c_str()) != 0) {
                result = ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
            }
        }
    }
    if (rmdir(path.c_str()) != 0 && result == ERROR_SUCCESS)
        result = ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
    return result;
}

}  // namespace

void SetPerUserRegistration(bool perUser)
{
    g_perUser = perUser;
}

bool IsPerUserRegistration()
{
    return g_perUser;
}

std::string RegistryRootFolder(RegRoot root)
{
    switch (root) {
    case RegRoot::ClassesRoot:
        return StatePath("var/lib/IVYClientHost/registry/HKEY_CLASSES_ROOT");
    case RegRoot::LocalMachine:
        return StatePath("var/lib/IVYClientHost/registry/HKEY_LOCAL_MACHINE");
    case RegRoot::CurrentUser: {
        std::string data = UserDataHome();
        return data.empty() ? std::string() : data + "/IVYClientHost/registry/HKEY_CURRENT_USER";
    }
    }
    return {};
}

// Empties the source's folder so the two objects do not both refer to the same key.
CRegKey::CRegKey(CRegKey&& other) noexcept : folder(std::move(other.folder)), access(other.access)
{
    other.folder.clear();
}

CRegKey& CRegKey::operator=(CRegKey&& other) noexcept
{
    if (this != &other) {
        folder = std::move(other.folder);
        access = other.access;
        other.folder.clear();
    }
    return *this;
}

void CRegKey::Close()
{
    folder.clear();
    access = 0;
}

LSTATUS CRegKey::OpenFolder(const std::string& base, const std::wstring& subKey, uint32_t wanted, bool create)
{
    std::string resolved;
    if (LSTATUS r = ResolveKey(base, subKey, create, resolved); r != ERROR_SUCCESS)
        return r;
    // Checks write permission on the folder itself before committing. On any failure the key keeps
    // whatever it had open before.
    if (WantsWrite(wanted) && ::access(resolved.c_str(), W_OK) != 0)
        return REG_ERROR_ACCESS_DENIED;
    Close();
    folder = resolved;
    access = wanted;
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::OpenPredefined(RegRoot root, const std::wstring& subKey, uint32_t wanted, bool create)
{
    bool classes = root == RegRoot::ClassesRoot;
    std::string base = (classes && g_perUser) ? UserClassesFolder() : RegistryRootFolder(root);
    if (!EnsurePredefined(base, classes))
        return REG_ERROR_ACCESS_DENIED;
    return OpenFolder(base, subKey, wanted, create);
}

LSTATUS CRegKey::Open(RegRoot root, const std::wstring& subKey, uint32_t wanted)
{
    return OpenPredefined(root, subKey, wanted, false);
}

LSTATUS CRegKey::Open(const CRegKey& parent, const std::wstring& subKey, uint32_t wanted)
{
    if (!parent.IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    // Copied because OpenFolder calls Close, which would clear parent.folder when parent is *this.
    std::string base = parent.folder;  // parent may be *this
    return OpenFolder(base, subKey, wanted, false);
}

LSTATUS CRegKey::Create(RegRoot root, const std::wstring& subKey, uint32_t wanted)
{
    return OpenPredefined(root, subKey, wanted, true);
}

LSTATUS CRegKey::Create(const CRegKey& parent, const std::wstring& subKey, uint32_t wanted)
{
    if (!parent.IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    if (!WantsWrite(parent.access) && (parent.access & KEY_CREATE_SUB_KEY) == 0)
        return REG_ERROR_ACCESS_DENIED;
    std::string base = parent.folder;
    return OpenFolder(base, subKey, wanted, true);
}

LSTATUS CRegKey::QueryValue(const std::wstring& name, uint32_t& type, std::vector<uint8_t>& data) const
{
    if (!IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    std::string entry = FindEntry(folder, name, true);
    if (entry.empty())
        return REG_ERROR_FILE_NOT_FOUND;
    // Reads in 4 KiB chunks and retries on EINTR. It stops as soon as the size passes the header
    // plus kMaxValueBytes.
    const ScopedFd fd(::open((folder + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    LSTATUS result = ERROR_SUCCESS;
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
            break;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > kMaxValueBytes + 4) {
            result = REG_ERROR_INVALID_DATA;
            break;
        }
    }
    if (result != ERROR_SUCCESS)
        return result;
    // Every stored file starts with a 4-byte type; for an 8-byte file the type comes from bytes 0
    // to 3 and `data` gets the last 4.
    if (bytes.size() < 4)
        return REG_ERROR_INVALID_DATA;
    type = ReadU32LE(bytes.data());
    data.assign(bytes.begin() + 4, bytes.end());
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::QueryStringValue(const std::wstring& name, std::wstring& value, size_t maxChars) const
{
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    if (LSTATUS r = QueryValue(name, type, data); r != ERROR_SUCCESS)
        return r;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return REG_ERROR_INVALID_DATA;
    // Requires whole UTF-16 units ending in a two-byte NUL, which is what SetStringValue writes.
    if (data.size() % 2 != 0 || data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)
        return REG_ERROR_INVALID_DATA;
    std::wstring text = Utf16LEToWide(data.data(), data.size() - 2);
    // The count includes the terminator: "ab" is stored as 6 bytes, or 3 units, so a maxChars of 2
    // gives MORE_DATA and leaves `value` untouched.
    if (data.size() / 2 > maxChars)
        return REG_ERROR_MORE_DATA;
    value = text;
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::QueryDWORDValue(const std::wstring& name, uint32_t& value) const
{
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    if (LSTATUS r = QueryValue(name, type, data); r != ERROR_SUCCESS)
        return r;
    if (type != REG_DWORD || data.size() != 4)
        return REG_ERROR_INVALID_DATA;
    value = ReadU32LE(data.data());
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::SetValue(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data)
{
    if (!IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0)
        return REG_ERROR_ACCESS_DENIED;
    if (data.size() > kMaxValueBytes)
        return REG_ERROR_INVALID_PARAMETER;
    // Reuses an entry whose name differs only in case, so the value is replaced rather than stored
    // twice.
    std::string existing = FindEntry(folder, name, true);
    std::string target = folder + "/" + (existing.empty() ? "=" + EncodeName(name) : existing);
    std::vector<uint8_t> bytes(4 + data.size());
    WriteU32LE(bytes.data(), type);
    std::copy(data.begin(), data.end(), bytes.begin() + 4);
    // The temporary name starts with '.', so lookups and child scans never take it for a key or a
    // value.
    int error = ReplaceWholeFile(target, folder + "/.tmp-XXXXXX", bytes.data(), bytes.size(), 0644);
    return error == 0 ? ERROR_SUCCESS : ErrorFromErrno(error, REG_ERROR_WRITE_FAULT);
}

LSTATUS CRegKey::SetStringValue(const std::wstring& name, const std::wstring& value, uint32_t type)
{
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return REG_ERROR_INVALID_PARAMETER;
    std::string utf16 = WideToUtf16LE(value);
    std::vector<uint8_t> data(utf16.begin(), utf16.end());
    // Adds the UTF-16 terminator that QueryStringValue requires.
    data.push_back(0);
    data.push_back(0);
    return SetValue(name, type, data);
}

LSTATUS CRegKey::SetDWORDValue(const std::wstring& name, uint32_t value)
{
    std::vector<uint8_t> data(4);
    WriteU32LE(data.data(), value);
    return SetValue(name, REG_DWORD, data);
}

LSTATUS CRegKey::DeleteValue(const std::wstring& name)
{
    if (!IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0)
        return REG_ERROR_ACCESS_DENIED;
    std::string entry = FindEntry(folder, name, true);
    if (entry.empty())
        return REG_ERROR_FILE_NOT_FOUND;
    if (::unlink((folder + "/" + entry).c_str()) != 0)
        return ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::DeleteSubKey(const std::wstring& subKey)
{
    if (!IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    std::string path;
    if (LSTATUS r = ResolveKey(folder, subKey, false, path); r != ERROR_SUCCESS)
        return r;
    // An empty or all-backslash subKey resolves to this key itself, and that is refused here.
    if (path == folder)
        return REG_ERROR_INVALID_PARAMETER;
    bool hasChildren = false;
    {
        const ScopedDir dir(opendir(path.c_str()));
        if (!dir)
            return ErrorFromErrno(errno, REG_ERROR_ACCESS_DENIED);
        while (dirent* entry = readdir(dir.get())) {
            std::string name = entry->d_name;
            // Only subfolders count as subkeys; value files and dot entries do not block the
            // delete, and RemoveTree removes them along with the key.
            if (name != "." && name != ".." && name[0] != '=' && name[0] != '.' && IsDirectory(path + "/" + name))
                hasChildren = true;
        }
    }
    if (hasChildren)
        return REG_ERROR_KEY_HAS_CHILDREN;
    return RemoveTree(path);
}

LSTATUS CRegKey::RecurseDeleteKey(const std::wstring& subKey)
{
    if (!IsOpen())
        return REG_ERROR_INVALID_HANDLE;
    std::string path;
    if (LSTATUS r = ResolveKey(folder, subKey, false, path); r != ERROR_SUCCESS)
        return r;
    if (path == folder)
        return REG_ERROR_INVALID_PARAMETER;
    return RemoveTree(path);
}
