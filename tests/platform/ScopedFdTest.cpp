// The descriptor owner: exactly one close per descriptor, whatever way ownership moves.

#include "platform/ScopedFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int OpenNull()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(ScopedFd, ClosesOnceWhereverOwnershipGoes)
{
    int raw = -1;
    {
        ScopedFd first(OpenNull());
        raw = first.get();
        ASSERT_TRUE(first.valid());
        ScopedFd moved(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(moved.get(), raw);
        std::vector<ScopedFd> owners;
        owners.push_back(std::move(moved));
        owners.emplace_back(OpenNull());  // a reallocation moves the first owner again
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw)) << "the last owner closed it";

    // Move assignment closes what the target held before.
    ScopedFd target(OpenNull());
    const int old = target.get();
    ScopedFd source(OpenNull());
    const int taken = source.get();
    target = std::move(source);
    EXPECT_FALSE(IsOpen(old));
    EXPECT_EQ(target.get(), taken);
    EXPECT_TRUE(IsOpen(taken));
    target = std::move(target);  // self-assignment keeps it
    EXPECT_TRUE(IsOpen(taken));
}

TEST(ScopedFd, ReleaseGivesUpAndResetReplaces)
{
    ScopedFd owner(OpenNull());
    const int released = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(IsOpen(released)) << "release does not close";
    owner.reset(released);
    EXPECT_EQ(owner.get(), released);
    owner.reset(released);  // the same descriptor again: kept, not closed
    EXPECT_TRUE(IsOpen(released));

    const int next = OpenNull();
    owner.reset(next);
    EXPECT_FALSE(IsOpen(released));
    EXPECT_TRUE(IsOpen(next));

    owner.reset(-5);
    EXPECT_FALSE(IsOpen(next));
    EXPECT_EQ(owner.get(), -1) << "any negative value means none";

    // A failed call's errno survives the close that replacing the old descriptor does, even
    // when that close fails (here: someone closed the descriptor behind the owner's back).
    owner.reset(OpenNull());
    close(owner.get());
    errno = ENOENT;
    owner.reset();
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
