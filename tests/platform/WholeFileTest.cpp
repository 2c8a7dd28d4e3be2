/*
 * Tests the whole-file helpers on real files. ReadWholeFile must return the full content,
 * including embedded NUL bytes and /proc files that report a size of 0. It must return no value
 * for a missing path or a folder. ReplaceWholeFile must write the target with the given mode
 * through a temporary file named from an XXXXXX pattern, and return 0 or an errno value. On
 * failure it must leave no temporary file behind.
 */
#include "platform/WholeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(ReadWholeFile, ReadsFilesLargerThanOneChunkAndPseudoFilesOfUnknownSize)
{
    std::string path = testing::TempDir() + "read-whole-file-" + std::to_string(getpid());
    std::string content;
    // The content grows past 100000 bytes so that the read must take more than one chunk.
    for (int i = 0; content.size() < 100000; ++i)
        content += "line " + std::to_string(i) + '\n';
    // The explicit length keeps the NUL byte, so the comparison also shows the reader does not
    // stop at a NUL.
    content += std::string("\0tail", 5);
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    EXPECT_EQ(ReadWholeFile(path), content);
    std::remove(path.c_str());

    // /proc files report a size of 0 and still have content.
    std::optional<std::string> status = ReadWholeFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
}

TEST(ReadWholeFile, MissingFileOrFolderIsNoContent)
{
    EXPECT_FALSE(ReadWholeFile("/nonexistent/ivy-read-whole-file"));
    EXPECT_FALSE(ReadWholeFile("/proc"));  // opens, but reading a folder fails
    // /dev/null opens and reads as empty, so it yields an empty string rather than no value.
    EXPECT_EQ(ReadWholeFile("/dev/null"), std::string());
}

TEST(ReplaceWholeFile, ReplacesWithTheModeAndLeavesNothingBehindOnFailure)
{
    namespace fs = std::filesystem;
    fs::path folder = fs::path(testing::TempDir()) / ("replace-whole-file-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string target = (folder / "record").string();
    // The temporary pattern sits in the target's own folder, so the final step renames within one
    // directory.
    std::string pattern = (folder / ".tmp-XXXXXX").string();

    ASSERT_EQ(ReplaceWholeFile(target, pattern, "first", 5, 0644), 0);
    ASSERT_EQ(ReplaceWholeFile(target, pattern, "second text", 11, 0600), 0);
    EXPECT_EQ(ReadWholeFile(target), std::string("second text"));
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder in the way of the rename: the error, the old folder, no temporary file.
    fs::create_directories(folder / "taken" / "inside");
    // The target is a folder that is not empty, so the rename fails and an error number comes
    // back.
    EXPECT_NE(ReplaceWholeFile((folder / "taken").string(), pattern, "x", 1, 0644), 0);
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    EXPECT_EQ(ReplaceWholeFile((folder / "missing" / "record").string(), (folder / "missing" / ".tmp-XXXXXX").string(),
                               "x", 1, 0644),
              ENOENT);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++entries;
    // Exactly two entries shows that neither failed call left a temporary file behind.
    EXPECT_EQ(entries, 2u);  // "record" and "taken"
    fs::remove_all(folder);
}

}  // namespace
