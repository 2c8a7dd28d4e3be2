/*
 * Tests ReadWholeFile, which returns a file's full bytes, or no value when the path cannot be
 * opened or read.
 */
#include "platform/FileRead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

TEST(ReadWholeFile, ReadsFilesLargerThanOneChunkAndPseudoFilesOfUnknownSize)
{
    // The pid in the name keeps parallel runs from sharing a temp file.
    std::string path = testing::TempDir() + "read-whole-file-" + std::to_string(getpid());
    std::string content;
    // Over 100000 bytes forces the read past a single chunk. The five-byte tail adds an embedded
    // NUL, which shows the content is not cut at a zero byte.
    for (int i = 0; content.size() < 100000; ++i)
        content += "line " + std::to_string(i) + '\n';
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
    // An empty file gives an empty string, which is distinct from no value.
    EXPECT_EQ(ReadWholeFile("/dev/null"), std::string());
}

}  // namespace
