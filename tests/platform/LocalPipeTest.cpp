/*
 * Tests local pipe endpoints built on Unix domain stream sockets. It covers the path layout under
 * the state root, the parse of the kernel's Unix socket table that tells whether a name is
 * listened on, and the listener and connection lifecycle. Each test holds a TempStateRoot, so pipe
 * paths resolve under root.path. A listener creates the session folder and socket file,
 * ConnectLocalPipe and Accept pair the two ends, and destroying the listener removes the file.
 * Other tests check the owner and mode rules that Create enforces on the folders above a socket;
 * some need root or a probe child process.
 */
#include "platform/LocalPipe.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

// Rows in the layout of the kernel's Unix socket table. The cases below show what counts as a
// listener: a flag of 00010000, a stream type of 0001 rather than 0005, and a path rather than an
// @ abstract name. A path may contain a space, and a row may have no path at all.
const char kUnixTable[] =
    "Num       RefCount Protocol Flags    Type St Inode Path\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 20301 /run/systemd/private\n"
    "0000000000000000: 00000003 00000000 00000000 0001 03 20990 /srv/pipe/0/10086\n"
    "0000000000000000: 00000002 00000000 00010000 0005 01 20311 /srv/pipe/0/777\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 20312 /srv/pipe dir/0/10086\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 20313 @/srv/pipe/0/555\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 20314\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 20315 /srv/pipe/0/100860\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 20316 /srv/pipe/1/10086\n";

// Filled by lstat, so a symlink is described itself rather than its target. When the path is
// absent, ok is false and the other fields stay zero because st is zero-initialized.
struct StatResult {
    bool ok = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

StatResult StatPath(const std::string& path)
{
    struct stat st {};
    StatResult result;
    result.ok = lstat(path.c_str(), &st) == 0;
    result.uid = st.st_uid;
    result.gid = st.st_gid;
    result.mode = st.st_mode;
    return result;
}

}  // namespace

TEST(UnixSocketTable, FindsOnlyListeningStreamSocketsAtTheExactPath)
{
    struct Case {
        const char* path;
        bool listening;
    };
    // Matching needs the whole path: "/srv/pipe/0/10" is only a prefix of listed paths and finds
    // nothing. The same object number under session 1, or with an extra digit, is its own row.
    const Case cases[] = {
        {"/run/systemd/private", true},
        {"/srv/pipe/0/10086", false},  // a connected socket, not a listener
        {"/srv/pipe/0/777", false},    // listening, but a sequenced-packet socket
        {"/srv/pipe dir/0/10086", true},
        {"/srv/pipe/0/555", false},    // only an abstract name of that text
        {"/srv/pipe/0/10", false},     // a prefix of a listed path
        {"/srv/pipe/0/100860", true},
        {"/srv/pipe/1/10086", true},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnixSocketTableHasListener(kUnixTable, c.path), c.listening) << c.path;
    // Empty table text has no rows, so no path is listening.
    EXPECT_FALSE(UnixSocketTableHasListener("", "/run/systemd/private"));
}

TEST(LocalPipePath, LaysOutSessionAndObjectAndRespectsTheSocketLimit)
{
    platformtest::TempStateRoot root;
    // Pipes live at root/run/…/pipe/<session>/<object>, with the session folder one level above
    // the socket.
    EXPECT_EQ(LocalPipePath(3, 10086), root.path.string() + "/run/IVYClientHost/pipe/3/10086");
    EXPECT_EQ(LocalPipeSessionFolder(0), root.path.string() + "/run/IVYClientHost/pipe/0");

    // A sun_path holds 108 bytes including its terminating NUL, so at most 107 characters. The
    // 75-character root plus the 24-character fixed middle is 99. "0/1" brings it to 102 and fits,
    // but "4294967295/65535" would reach 115, so LocalPipePath returns empty rather than a cut
    // path.
    std::string longRoot = "/tmp/" + std::string(70, 'x');
    setenv("IVYCLIENTHOST_ROOT", longRoot.c_str(), 1);
    std::string fits = LocalPipePath(0, 1);
    ASSERT_FALSE(fits.empty());
    EXPECT_LE(fits.size(), 107u);
    EXPECT_TRUE(LocalPipePath(4294967295u, 65535).empty()) << "longer than a socket address holds";
}

TEST(LocalPipeListener, CreatesAnOpenSocketInAnOwnedFolderAndRemovesItWhenDone)
{
    platformtest::TempStateRoot root;
    const std::string path = LocalPipePath(0, 4001);
    {
        LocalPipeListener listener;
        ASSERT_EQ(listener.Create(0, 4001, 4), 0u);
        // Session and object must both match, so a neighbour in either one is not reported as
        // listening.
        EXPECT_TRUE(LocalPipeListening(0, 4001));
        EXPECT_FALSE(LocalPipeListening(0, 4002));
        EXPECT_FALSE(LocalPipeListening(1, 4001));

        StatResult socketFile = StatPath(path);
        ASSERT_TRUE(socketFile.ok);
        EXPECT_TRUE(S_ISSOCK(socketFile.mode));
        // The socket file is 0666 so any local account can connect. The session folder is 0755 and
        // owned by this effective user, so only its owner can add or remove names in it.
        EXPECT_EQ(socketFile.mode & 07777, 0666u);
        StatResult folder = StatPath(LocalPipeSessionFolder(0));
        EXPECT_EQ(folder.mode & 07777, 0755u);
        EXPECT_EQ(folder.uid, geteuid());

        // A connection reaches the listener and carries bytes both ways.
        LocalPipeConnection client;
        ASSERT_EQ(ConnectLocalPipe(0, 4001, 1000, &client), 0u);
        LocalPipeConnection server;
        ASSERT_EQ(listener.Accept(&server), 0u);
        // got receives the number of bytes read, which lets the check compare exactly what
        // arrived.
        ASSERT_EQ(client.WriteAll("ping", 4), 0u);
        char text[4] = {};
        size_t got = 0;
        ASSERT_EQ(server.ReadFull(text, 4, &got), 0u);
        EXPECT_EQ(std::string(text, got), "ping");

        LocalPipeListener second;
        // While the first listener lives, a second Create on the same name fails rather than
        // replacing the socket file.
        EXPECT_EQ(second.Create(0, 4001, 4), PIPE_ERROR_ALREADY_EXISTS) << "a live endpoint keeps its name";
        EXPECT_TRUE(LocalPipeListening(0, 4001));
    }
    EXPECT_FALSE(StatPath(path).ok) << "the socket file goes with its listener";
    EXPECT_FALSE(LocalPipeListening(0, 4001));
    LocalPipeConnection client;
    // With the socket file gone, connecting reports PIPE_ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ConnectLocalPipe(0, 4001, 100, &client), PIPE_ERROR_FILE_NOT_FOUND);
}

// Each end learns who is at the other from the kernel, not from anything the peer says.
TEST(LocalPipeConnection, PeerCredentialsComeFromTheKernel)
{
    platformtest::TempStateRoot root;
    LocalPipeListener listener;
    ASSERT_EQ(listener.Create(0, 4005, 4), 0u);
    {
        LocalPipeConnection client;
        ASSERT_EQ(ConnectLocalPipe(0, 4005, 1000, &client), 0u);
        LocalPipeConnection server;
        ASSERT_EQ(listener.Accept(&server), 0u);
        // Both ends are in this process, so each must see this pid and this effective uid and gid.
        for (const LocalPipeConnection* end : {&client, &server}) {
            EXPECT_EQ(end->Peer().pid, static_cast<uint32_t>(getpid()));
            EXPECT_EQ(end->Peer().uid, static_cast<uint32_t>(geteuid()));
            EXPECT_EQ(end->Peer().gid, static_cast<uint32_t>(getegid()));
        }
        // A move carries the peer data along. After Close, Peer returns a default PeerCredentials.
        LocalPipeConnection moved = std::move(server);
        EXPECT_EQ(moved.Peer().pid, static_cast<uint32_t>(getpid()));
        moved.Close();
        EXPECT_EQ(moved.Peer().uid, PeerCredentials{}.uid) << "a closed connection names nobody";
    }
    if (!platformtest::IsRoot())
        GTEST_SKIP() << "a peer of another account needs root to start";
    // The listener from above is still open. A probe child started under other ids connects to it,
    // and the accepted end must report the child's pid and ids.
    platformtest::ChildOptions asStranger;
    asStranger.uid = 65534;
    asStranger.gid = 65533;
    platformtest::ChildProcess stranger({PLATFORM_PROBE, "connect", "0", "4005"}, asStranger);
    LocalPipeConnection server;
    ASSERT_EQ(listener.Accept(&server), 0u);
    EXPECT_EQ(server.Peer().pid, static_cast<uint32_t>(stranger.Pid()));
    EXPECT_EQ(server.Peer().uid, 65534u);
    EXPECT_EQ(server.Peer().gid, 65533u);
}

TEST(LocalPipeListener, ShutdownWakesABlockedAccept)
{
    platformtest::TempStateRoot root;
    LocalPipeListener listener;
    ASSERT_EQ(listener.Create(0, 4003, 4), 0u);
    // Accept is left blocked on another thread. After 50 ms, Shutdown must make it return
    // PIPE_ERROR_NO_DATA, or the join would hang.
    uint32_t acceptResult = 0;
    std::thread acceptor([&] {
        LocalPipeConnection connection;
        acceptResult = listener.Accept(&connection);
    });
    usleep(50000);
    listener.Shutdown();
    acceptor.join();
    EXPECT_EQ(acceptResult, PIPE_ERROR_NO_DATA);
}

TEST(LocalPipeListener, StaleSocketFileOfAKilledEndpointIsReplaced)
{
    platformtest::TempStateRoot root;
    // A child process holds the listener so that killing it skips the in-process destructor that
    // removes the socket file.
    platformtest::ChildProcess holder({PLATFORM_PROBE, "listen", "0", "4004"});
    ASSERT_TRUE(platformtest::Eventually([] { return LocalPipeListening(0, 4004); }));
    holder.Kill();
    ASSERT_TRUE(StatPath(LocalPipePath(0, 4004)).ok) << "a killed endpoint leaves its socket file";
    // The leftover file alone does not count as listening, and connecting to it fails the same way
    // as for a missing file.
    EXPECT_FALSE(LocalPipeListening(0, 4004));
    LocalPipeConnection client;
    EXPECT_EQ(ConnectLocalPipe(0, 4004, 100, &client), PIPE_ERROR_FILE_NOT_FOUND);

    LocalPipeListener listener;
    // Create replaces the stale file instead of reporting PIPE_ERROR_ALREADY_EXISTS, as it does
    // for a live endpoint.
    ASSERT_EQ(listener.Create(0, 4004, 4), 0u);
    EXPECT_TRUE(LocalPipeListening(0, 4004));
    EXPECT_EQ(ConnectLocalPipe(0, 4004, 100, &client), 0u);
}

TEST(LocalPipeListener, RefusesFoldersThatAreNotSolelyOurs)
{
    platformtest::TempStateRoot root;
    // Session 5's folder, open to everyone: anyone could have put a name there.
    ASSERT_TRUE(PreparePipeSessionFolder(5, geteuid(), getegid()));
    // Mode 0777 lets any account add or swap entries, so Create refuses this session with
    // PIPE_ERROR_ACCESS_DENIED.
    std::filesystem::permissions(LocalPipeSessionFolder(5), std::filesystem::perms(0777));
    LocalPipeListener listener;
    EXPECT_EQ(listener.Create(5, 4005, 4), PIPE_ERROR_ACCESS_DENIED);
    // Made ready again, it is usable.
    ASSERT_TRUE(PreparePipeSessionFolder(5, geteuid(), getegid()));
    // Preparing the folder again resets its mode to 0755, after which the same Create succeeds.
    EXPECT_EQ(StatPath(LocalPipeSessionFolder(5)).mode & 07777, 0755u);
    EXPECT_EQ(listener.Create(5, 4005, 4), 0u);
}

TEST(PreparePipeSessionFolder, GivesTheFolderToTheSessionUserAndTakesItBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change owners";
    platformtest::TempStateRoot root;
    const std::string folder = LocalPipeSessionFolder(9);
    // The folder is handed to the given uid and gid with mode 0755.
    ASSERT_TRUE(PreparePipeSessionFolder(9, 65534, 65534));
    StatResult given = StatPath(folder);
    ASSERT_TRUE(given.ok);
    EXPECT_TRUE(S_ISDIR(given.mode));
    EXPECT_EQ(given.uid, 65534u);
    EXPECT_EQ(given.gid, 65534u);
    EXPECT_EQ(given.mode & 07777, 0755u);

    // What the previous user left there (a name it could hold on to) goes with the folder.
    std::filesystem::create_directories(folder + "/nested");
    // The leftovers are a file with an object-like name, a nested folder and a symlink to a system
    // file. Preparing the folder for another user must empty it, deleting the link itself.
    std::ofstream(folder + "/10086") << "squatter";
    std::ofstream(folder + "/nested/file") << "x";
    std::filesystem::create_symlink("/etc/passwd", folder + "/link");
    ASSERT_TRUE(PreparePipeSessionFolder(9, 1000, 1000));
    StatResult taken = StatPath(folder);
    EXPECT_EQ(taken.uid, 1000u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd")) << "links are removed, not followed";

    // A file where the folder belongs is replaced by the folder.
    std::filesystem::remove_all(folder);
    // A regular file at the folder's path is removed and a folder is made in its place.
    std::ofstream(folder) << "not a folder";
    ASSERT_TRUE(PreparePipeSessionFolder(9, 65534, 65534));
    EXPECT_TRUE(S_ISDIR(StatPath(folder).mode));
}

TEST(LocalPipeListener, RefusesWhenAFolderAboveTheSessionsIsOpenToOthers)
{
    platformtest::TempStateRoot root;
    LocalPipeListener first;
    // The first Create builds the folder tree. Widening the pipe folder afterwards shows that the
    // check also covers folders above the session folder.
    ASSERT_EQ(first.Create(0, 4006, 4), 0u);
    // Anyone could rename session folders in a pipe folder open to everyone.
    const std::string pipeFolder = (root.path / "run/IVYClientHost/pipe").string();
    std::filesystem::permissions(pipeFolder, std::filesystem::perms(0777));
    LocalPipeListener second;
    EXPECT_EQ(second.Create(0, 4007, 4), PIPE_ERROR_ACCESS_DENIED);
    // With the sticky bit, others cannot rename what is not theirs.
    std::filesystem::permissions(pipeFolder, std::filesystem::perms(01777));
    EXPECT_EQ(second.Create(0, 4007, 4), 0u);
}
