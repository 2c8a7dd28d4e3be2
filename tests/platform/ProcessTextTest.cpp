// Parsers of /proc text.

#include <gtest/gtest.h>

#include "platform/Process.h"

namespace {

// The cases fix how a stat line is split. The pid comes before the name in parentheses, and the
// "paren_in_name" case shows the name runs to the last ")", giving "a) S 1 (b)" with state 'Z' and
// parent 5. The state must be one character and the parent must be numeric. The line must also
// reach the flags, the ninth field (4194304 in "plain"). Anything else is rejected.
TEST(ProcessText, ParseProcStat)
{
    struct Case {
        const char* label;
        std::string text;
        bool ok;
        uint32_t pid;
        const char* comm;
        char state;
        uint32_t parent;
        uint32_t flags;
    };
    const Case cases[] = {
        {"plain", "1234 (bash) S 1200 1234 1234 34816 1300 4194304 2036 0 0 0 1 0 0 0 20 0 1 0\n", true, 1234, "bash",
         'S', 1200, 4194304},
        {"blank_in_name", "77 (Web Content) R 12 77 12 0 -1 4194560 5 0\n", true, 77, "Web Content", 'R', 12, 4194560},
        {"paren_in_name", "88 (a) S 1 (b)) Z 5 88 88 0 -1 4194304 0 0\n", true, 88, "a) S 1 (b)", 'Z', 5, 4194304},
        {"kernel_thread", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0\n", true, 2, "kthreadd", 'S', 0, 2129984},
        {"empty_name", "9 () S 1 9 9 0 -1 0 0\n", true, 9, "", 'S', 1, 0},
        {"no_parens", "1234 bash S 1 1 1 0 -1 0\n", false, 0, "", 0, 0, 0},
        {"pid_not_numeric", "12a4 (bash) S 1 1 1 0 -1 0\n", false, 0, "", 0, 0, 0},
        {"truncated", "1234 (bash) S 1 1\n", false, 0, "", 0, 0, 0},
        {"parent_not_numeric", "1234 (bash) S x 1 1 0 -1 0\n", false, 0, "", 0, 0, 0},
        {"state_two_letters", "1234 (bash) SS 1 1 1 0 -1 0\n", false, 0, "", 0, 0, 0},
        {"empty", "", false, 0, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcStat stat;
        // The marker lets the failure branch check that a rejected line leaves the output as it
        // was.
        stat.comm = "untouched";
        // ASSERT stops the whole test on a wrong result, since the field checks after it would
        // then mean nothing.
        ASSERT_EQ(ParseProcStat(c.text, stat), c.ok);
        if (!c.ok) {
            EXPECT_EQ(stat.comm, "untouched");
            continue;
        }
        EXPECT_EQ(stat.pid, c.pid);
        EXPECT_EQ(stat.comm, c.comm);
        EXPECT_EQ(stat.state, c.state);
        EXPECT_EQ(stat.parentPid, c.parent);
        EXPECT_EQ(stat.flags, c.flags);
    }
}

TEST(ProcessText, ParseProcStatus)
{
    // Only Name, PPid, the first column of Uid and Gid, and Groups are read back. Umask, Tgid,
    // VmPeak and the rest must be skipped, and the blank after the last group must not add an
    // entry.
    const std::string captured =
        "Name:\tWeb Content\n"
        "Umask:\t0022\n"
        "State:\tS (sleeping)\n"
        "Tgid:\t4242\n"
        "Ngid:\t0\n"
        "Pid:\t4242\n"
        "PPid:\t4100\n"
        "TracerPid:\t0\n"
        "Uid:\t1000\t1001\t1002\t1003\n"
        "Gid:\t100\t101\t102\t103\n"
        "FDSize:\t64\n"
        "Groups:\t4 24 27 100 \n"
        "NStgid:\t4242\n"
        "VmPeak:\t  12345 kB\n";
    ProcCredentials credentials;
    ASSERT_TRUE(ParseProcStatus(captured, credentials));
    EXPECT_EQ(credentials.name, "Web Content");
    EXPECT_EQ(credentials.parentPid, 4100u);
    EXPECT_EQ(credentials.uid, 1000u);  // the real ids, not the effective ones
    EXPECT_EQ(credentials.gid, 100u);
    EXPECT_EQ(credentials.groups, (std::vector<uint32_t>{4, 24, 27, 100}));

    ProcCredentials noGroups;
    // An empty Groups field is still a success and gives no groups.
    ASSERT_TRUE(ParseProcStatus("Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n", noGroups));
    EXPECT_EQ(noGroups.uid, 0u);
    EXPECT_TRUE(noGroups.groups.empty());

    // Each input lacks Uid or Gid, or holds a non-number, a value past 32 bits (99999999999) or a
    // bad group member. Every one must fail and leave name as it was set.
    const std::pair<const char*, std::string> broken[] = {
        {"no_uid", "Name:\tx\nGid:\t0\t0\t0\t0\n"},
        {"no_gid", "Name:\tx\nUid:\t0\t0\t0\t0\n"},
        {"uid_not_numeric", "Uid:\tabc\nGid:\t0\n"},
        {"uid_too_large", "Uid:\t99999999999\nGid:\t0\n"},
        {"bad_group", "Uid:\t1\nGid:\t1\nGroups:\t1 x\n"},
        {"empty", ""},
    };
    for (const auto& [label, text] : broken) {
        SCOPED_TRACE(label);
        ProcCredentials out;
        out.name = "untouched";
        EXPECT_FALSE(ParseProcStatus(text, out));
        EXPECT_EQ(out.name, "untouched");
    }
}

TEST(ProcessText, SplitNulSeparated)
{
    using Entries = std::vector<std::string>;
    // Byte counts are explicit because a literal taken as const char* stops at its first NUL. The
    // cases show a missing final NUL is accepted, empty entries are dropped, and blanks stay
    // inside an entry.
    const std::pair<std::string, Entries> cases[] = {
        {std::string("A=1\0B=2\0", 8), {"A=1", "B=2"}},
        {std::string("A=1\0B=2", 7), {"A=1", "B=2"}},
        {std::string("\0\0A=1\0\0", 7), {"A=1"}},
        {std::string("PATH=/bin:/usr/bin\0X=a b\0", 25), {"PATH=/bin:/usr/bin", "X=a b"}},
        {"", {}},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(SplitNulSeparated(bytes), expected);
}

}  // namespace
