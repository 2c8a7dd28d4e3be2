// The real service as root with a login session of uid 65534 (made as PAM makes one): the session's copy serves
// HTTPS with the installation's key, which it got from the service, and sets up its user's
// browser trust unless the configuration says "trust_browsers = no".

#include "tests/daemon/DaemonTestSupport.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

using namespace daemontest;

// Each wait for something the session's copy does gets up to 15 seconds.
constexpr int kCopyLimitMs = 15000;

class InstallSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot())
            GTEST_SKIP() << "a session of another user and the service need root";
        // Both tools run as outside programs, so a missing one skips the test rather than failing
        // it.
        if (access("/usr/bin/certutil", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0)
            GTEST_SKIP() << "certutil (libnss3-tools) and curl are needed";
        login = std::make_unique<Login>(kNobody);
        if (!login->Made())
            GTEST_SKIP() << "logins cannot be made here";
        session = login->Id();
        // 0755 on both temporary folders and on the program lets uid 65534 reach and run the copy.
        chmod(bin.path.c_str(), 0755);
        chmod(root.path.c_str(), 0755);
        // The name ends with the test's pid so that ProcessesOf and CopiesIn find only this run's
        // processes.
        program = bin.File("IVYinst" + std::to_string(getpid()));
        std::filesystem::copy_file(IVY_HOST_BINARY, program);
        chmod(program.c_str(), 0755);
        home = root.File("home");
        std::filesystem::create_directories(home);
        // The session's user must own its home to write its browser databases there.
        chown(home.c_str(), kNobody, kNobody);
        std::filesystem::create_directories(root.File("etc/IVYClientHost"));
        ASSERT_TRUE(WaitUntil([] { return RunsNothing(10086) && RunsNothing(10087); }, 60000))
            << "10086 or 10087 is held by another process";
        LaunchRequest registration{program, {"-RegServer"}, Environment(), {}, false, {}, {}};
        ProcessHandle registering = StartProcess(registration);
        uint32_t code = 1;
        ASSERT_TRUE(registering && registering.Wait(30000, &code));
        ASSERT_EQ(code, 0u);
    }

    void TearDown() override
    {
        if (service) {
            kill(static_cast<pid_t>(service.Pid()), SIGTERM);
            // A service that ignores SIGTERM for 20 seconds is killed and given 5 more seconds to
            // be reaped.
            if (!service.Wait(20000)) {
                KillProcess(service.Pid());
                service.Wait(5000);
            }
        }
        // Kills every process still running the program, including the copies inside the session,
        // and waits until none is left.
        for (const ProcessEntry& row : ProcessesOf(program))
            KillProcess(row.pid);
        WaitUntil([&] { return ProcessesOf(program).empty(); });
    }

    static bool RunsNothing(uint16_t port)
    {
        LaunchRequest probe{"/usr/bin/curl", {"-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/"},
                            std::vector<std::string>{"PATH=/usr/bin:/bin"}, {}, false, {}, {}};
        ProcessHandle curl = StartProcess(probe);
        uint32_t code = 0;
        // Any other outcome, an answer or another failure, means something may still be using the
        // port.
        return curl && curl.Wait(10000, &code) && code == 7;  // could not connect
    }

    std::vector<std::string> Environment() const { return {"IVYCLIENTHOST_ROOT=" + root.path, "PATH=/usr/bin:/bin"}; }

    // curl as the session's user inside the session, trusting only the installation's
    // certificate; its exit code and what it received.
    std::pair<uint32_t, std::string> CurlInSession(const std::string& url, const std::string& body) const
    {
        const std::string answer = answers.File("answer");
        // Deleting the answer file first means a failed run reads back an empty answer, not the
        // previous call's text.
        std::remove(answer.c_str());
        const std::optional<int> code = login->Run({"/usr/bin/curl", "-s", "-o", answer, "--cacert",
                                                    root.File("var/lib/IVYClientHost/tls/cert.pem"), "--data-binary",
                                                    body, url},
                                                   {"PATH=/usr/bin:/bin"}, kNobody, "", 15000);
        // 0xFFFF stands for no exit status at all, a value no exit status can take.
        return {code ? static_cast<uint32_t>(*code) : 0xFFFFu, ReadText(answer)};
    }

    std::string NssListing() const
    {
        const std::string out = root.File("listing");
        // The listing of the session user's shared NSS database, errors included, is written to a
        // file and read back.
        LaunchRequest request{"/bin/sh", {"-c", "certutil -L -d sql:" + home + "/.pki/nssdb > " + out + " 2>&1"},
                              std::vector<std::string>{"PATH=/usr/bin:/bin"}, {}, false, {}, {}};
        ProcessHandle lister = StartProcess(request);
        if (lister)
            lister.Wait(15000);
        return ReadText(out);
    }

    TempDir root;
    TempDir bin;
    TempDir answers;  // 1777: the session's user writes there
    std::string program;
    std::string home;
    std::unique_ptr<Login> login;
    uint32_t session = 0;
    ProcessHandle service;
};

TEST_F(InstallSession, TheCopyServesHttpsWithTheInstallationKeyAndTrustsItForItsUserUnlessTurnedOff)
{
    // With trust_browsers set to no, the copy must leave the user's home untouched.
    std::ofstream(root.File("etc/IVYClientHost/IVYClientHost.conf")) << "# no browser set-up\ntrust_browsers = no\n";
    // A long sleep keeps the login session open while the service looks for sessions and starts a
    // copy in one.
    ASSERT_GT(login->Start({"/bin/sleep", "120"},
                           {"IVYCLIENTHOST_ROOT=" + root.path, "HOME=" + home, "LANG=C.UTF-8"}, kNobody),
              0);
    service = StartProcess(LaunchRequest{program, {}, Environment(), {}, false, {}, {}});
    ASSERT_TRUE(service);
    // Exactly one copy must appear in this session.
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).size() == 1; }, kCopyLimitMs));

    // The service's HTTPS port names the copy's HTTPS URL; both verify against the
    // installation's certificate, for 127.0.0.1.
    std::string url;
    uint32_t queryCode = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The service's HTTPS port answers "QueryService" with the copy's URL as the body, so
            // the test polls until curl succeeds and that body is not empty.
            auto [code, text] = CurlInSession("https://127.0.0.1:10087/", "QueryService");
            url = text;
            queryCode = code;
            return code == 0 && !url.empty();
        },
        kCopyLimitMs))
        << "the service's HTTPS port, or the copy's report: curl " << queryCode << " " << url;
    // rfind starting at 0 can match only at 0, so this is a "starts with" test.
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    const auto [code, answer] = CurlInSession(url, "getclientversion:{}");
    EXPECT_EQ(code, 0u) << "curl exit code: the copy's certificate is not the installation's?";
    EXPECT_NE(answer.find("\"value\""), std::string::npos) << answer;

    // Turned off: the user's home is left alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(std::filesystem::exists(home + "/.pki"));

    // Turned on (the default): the next copy adds the certificate for TLS servers.
    std::filesystem::remove(root.File("etc/IVYClientHost/IVYClientHost.conf"));
    // Removing the configuration turns trust on by default; killing the first copy makes the
    // service start another, which reads the configuration afresh.
    const uint32_t first = CopiesIn(session, program).front().pid;
    ASSERT_TRUE(KillProcess(first));
    ASSERT_TRUE(WaitUntil(
        [&] { return NssListing().find("IVYClientHost local HTTPS") != std::string::npos; }, kCopyLimitMs))
        << NssListing();
    const std::string listing = NssListing();
    // The nickname padded out to certutil's trust column, followed by the trust flags "P,,", which
    // in NSS mean a trusted peer for TLS only.
    EXPECT_NE(listing.find("IVYClientHost local HTTPS                                    P,,"), std::string::npos)
        << listing;
    struct stat st {};
    ASSERT_EQ(stat((home + "/.pki/nssdb").c_str(), &st), 0);
    // The database must belong to the session's user, even though it is set up under the service
    // running as root.
    EXPECT_EQ(st.st_uid, kNobody);
}

}  // namespace
