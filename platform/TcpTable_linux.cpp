/*
 * Finds which local process owns the client end of a loopback IPv4 TCP connection.
 * GetLoopbackClientPid asks the kernel's sock_diag netlink interface for the socket's inode and
 * uid, reads /proc/net/tcp instead only when that query fails, and passes the inode to
 * FindSocketOwnerPid. FindSocketOwnerPid looks through /proc/<pid>/fd links for "socket:[inode]".
 * It tries up to eight recent owners first, from a process-wide list behind a mutex, then every
 * other numbered /proc entry newest first, with processes of the socket's uid ahead of the rest.
 * Each owner it finds moves to the front of that list.
 */
#include "platform/TcpTable.h"

#include "platform/ScopedFd_linux.h"
#include "platform/WholeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

// Accepts only a nonempty, all-digit name whose value fits 32 bits and is not 0, so entries such
// as "self" are skipped. The overflow check runs after every digit, so the 64-bit value never
// grows past about ten times 2^32, and "4294967296" fails.
bool ParsePid(const char* name, uint32_t* pid)
{
    if (*name == '\0')
        return false;
    uint64_t value = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > 0xFFFFFFFFu)
            return false;
    }
    *pid = static_cast<uint32_t>(value);
    return *pid != 0;
}

// True when one of the process's descriptors is the socket (its link reads exactly `link`).
bool ProcessHoldsLink(int procFd, uint32_t pid, const std::string& link)
{
    char path[32];
    std::snprintf(path, sizeof(path), "%u/fd", pid);
    // Opens <pid>/fd relative to the /proc descriptor; a process that has exited, or whose fd
    // directory cannot be read, gives false.
    const ScopedDir fdDir = OpenDirectoryStream(ScopedFd(openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!fdDir)
        return false;
    char target[64];
    while (dirent* entry = readdir(fdDir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // readlinkat adds no terminator, so the match needs the exact length; a link to another
        // inode with more digits, or one cut at 64 bytes, has a different n.
        ssize_t n = readlinkat(dirfd(fdDir.get()), entry->d_name, target, sizeof(target));
        if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0)
            return true;
    }
    return false;
}

// The pid most recently handed out in this pid namespace; 0 when it cannot be read.
uint32_t LastAllocatedPid()
{
    std::optional<std::string> text = ReadWholeFile("/proc/sys/kernel/ns_last_pid");
    // strtoul gives 0 for text without digits, which the caller treats like a failed read.
    return text ? static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 10)) : 0;
}

// Owners of recent connections, newest first: a browser opens many connections, so the next
// owner is most likely one of these. Only an ordering hint; every answer is checked.
class RecentOwners {
public:
    // Copied under the lock, so the caller can probe processes without holding it.
    std::vector<uint32_t> Snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return pids;
    }
    // Moves pid to the front, drops any older copy, and keeps at most 8 entries by discarding the
    // oldest.
    void Remember(uint32_t pid)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find(pids.begin(), pids.end(), pid);
        if (found != pids.end())
            pids.erase(found);
        pids.insert(pids.begin(), pid);
        if (pids.size() > 8)
            pids.pop_back();
    }

private:
    std::mutex lock;
    std::vector<uint32_t> pids;
};

// Never destroyed: lookups may still run on detached threads while the process exits.
RecentOwners& Recent()
{
    static RecentOwners* recent = new RecentOwners;
    return *recent;
}

}  // namespace

std::optional<std::vector<TcpTableRow>> ReadIPv4TcpRows()
{
    std::optional<std::string> table = ReadWholeFile("/proc/net/tcp");
    if (!table)
        return std::nullopt;
    return ParseTcpTable(*table);
}

uint32_t FindSocketOwnerPid(uint64_t inode, uint32_t uid)
{
    // Inode 0 names no socket, so no search is made.
    if (inode == 0)
        return 0;
    // The text of an fd link to the socket; for example, inode 12345 gives "socket:[12345]".
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    ScopedFd procFd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd)
        return 0;

    // A snapshot, so other threads may reorder the list meanwhile; the same snapshot is used below
    // to skip the pids already tried.
    std::vector<uint32_t> hints = Recent().Snapshot();
    for (uint32_t pid : hints) {
        if (ProcessHoldsLink(procFd.get(), pid, link)) {
            Recent().Remember(pid);
            return pid;
        }
    }

    // Newest processes first: a caller not seen before is more likely a recent process than
    // a daemon started at boot. Processes of the socket's uid first, the others afterwards.
    uint32_t lastPid = LastAllocatedPid();
    std::vector<uint32_t> pids;
    {
        // Lists /proc through the descriptor already open; if it cannot be listed, the search ends
        // with 0.
        const ScopedDir list = OpenDirectoryStream(ScopedFd(openat(procFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        if (!list)
            return 0;
        while (dirent* entry = readdir(list.get())) {
            uint32_t pid = 0;
            if (ParsePid(entry->d_name, &pid) && std::find(hints.begin(), hints.end(), pid) == hints.end())
                pids.push_back(pid);
        }
    }
    // Without ns_last_pid, the largest listed pid is taken as the newest, which makes the sort
    // below plainly descending.
    if (lastPid == 0 && !pids.empty())
        lastPid = *std::max_element(pids.begin(), pids.end());
    // Pids are handed out upwards and wrap around: the distance below the last one handed
    // out, modulo 2^32, orders them newest first across a wrap.
    std::sort(pids.begin(), pids.end(),
              [lastPid](uint32_t a, uint32_t b) { return lastPid - a < lastPid - b; });
    // Example of the sort above: lastPid 100 with pids 99, 5 and 200 gives distances 1, 95 and
    // 2^32 - 100, so 200, handed out before the wrap, comes last. others keeps the other uids'
    // pids in that same order.
    std::vector<uint32_t> others;
    for (uint32_t pid : pids) {
        char name[16];
        std::snprintf(name, sizeof(name), "%u", pid);
        struct stat info;
        // The owner of /proc/<pid> is compared with the socket's uid; a process that exits between
        // the listing and this call fails fstatat and is skipped.
        if (fstatat(procFd.get(), name, &info, 0) != 0)
            continue;
        if (info.st_uid != uid) {
            others.push_back(pid);
            continue;
        }
        if (ProcessHoldsLink(procFd.get(), pid, link)) {
            Recent().Remember(pid);
            return pid;
        }
    }
    // Second pass, over other uids' processes; 0 when no process holds the socket, for example
    // because it was closed meanwhile.
    for (uint32_t pid : others) {
        if (ProcessHoldsLink(procFd.get(), pid, link)) {
            Recent().Remember(pid);
            return pid;
        }
    }
    return 0;
}

TcpQueryStatus QueryTcpSocket(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                              uint16_t remotePort, uint64_t* inode, uint32_t* uid)
{
    // A sock_diag netlink socket for one request and one reply; ScopedFd closes it on every
    // return.
    ScopedFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return TcpQueryStatus::Failed;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    // Zeroing clears every field not set below, such as the interface and the upper address words
    // that only IPv6 uses.
    std::memset(&message, 0, sizeof(message));
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the socket is found whatever its TCP state.
    message.request.idiag_states = ~0u;
    // Ports arrive in host order and are swapped to network order; the addresses are stored as
    // given, so they must already be in the network order of the kernel's __be32 fields.
    message.request.id.idiag_sport = htons(localPort);
    message.request.id.idiag_dport = htons(remotePort);
    message.request.id.idiag_src[0] = localAddress;
    message.request.id.idiag_dst[0] = remoteAddress;
    // INET_DIAG_NOCOOKIE in both words tells the kernel not to match a socket cookie.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A zero nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof(message)))
        return TcpQueryStatus::Failed;

    // Aligned so the first header can be read in place.
    alignas(nlmsghdr) char reply[8192];
    ssize_t received;
    do {
        received = recv(fd.get(), reply, sizeof(reply), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return TcpQueryStatus::Failed;

    int length = static_cast<int>(received);
    // NLMSG_OK and NLMSG_NEXT walk the headers for as long as they fit in the received length.
    for (nlmsghdr* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            // An error message too short for nlmsgerr counts as a failure rather than being read
            // past its end.
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return TcpQueryStatus::Failed;
            const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // ENOENT means the kernel has no such connection; any other error lets the caller fall
            // back to the table.
            return error->error == -ENOENT ? TcpQueryStatus::NotFound : TcpQueryStatus::Failed;
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const inet_diag_msg* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            *inode = found->idiag_inode;
            *uid = found->idiag_uid;
            return TcpQueryStatus::Found;
        }
    }
    return TcpQueryStatus::Failed;
}

TcpQueryStatus QueryTcpSocketFromTable(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                       uint16_t remotePort, uint64_t* inode, uint32_t* uid)
{
    // The same query answered from /proc/net/tcp: an unreadable table gives Failed and a missing
    // row gives NotFound.
    std::optional<std::vector<TcpTableRow>> rows = ReadIPv4TcpRows();
    if (!rows)
        return TcpQueryStatus::Failed;
    const TcpTableRow* row = FindConnectionRow(*rows, localAddress, localPort, remoteAddress, remotePort);
    if (row == nullptr)
        return TcpQueryStatus::NotFound;
    *inode = row->inode;
    *uid = row->uid;
    return TcpQueryStatus::Found;
}

uint32_t GetLoopbackClientPid(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
                              uint16_t serverPort)
{
    // Only a connection whose two ends share one address is handled; any other gives 0.
    if (clientAddress != serverAddress)
        return 0;
    uint64_t inode = 0;
    uint32_t uid = 0;
    // The client's end is looked up, so the client's address and port are the local ones.
    TcpQueryStatus status = QueryTcpSocket(clientAddress, clientPort, serverAddress, serverPort, &inode, &uid);
    // The table is read only when netlink failed; NotFound from netlink is final.
    if (status == TcpQueryStatus::Failed)
        status = QueryTcpSocketFromTable(clientAddress, clientPort, serverAddress, serverPort, &inode, &uid);
    return status == TcpQueryStatus::Found ? FindSocketOwnerPid(inode, uid) : 0;
}
