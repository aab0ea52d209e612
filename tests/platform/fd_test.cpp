/*
 * Checks when UniqueFd closes its descriptor and when it hands it on, by keeping the raw number
 * and asking the kernel whether it is still open.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <utility>

namespace kvx::platform {
namespace {

bool isOpen(int fd)
{
    // Fails for a number that is not open. It tests the number alone, so a descriptor opened in
    // between under the same number would count as open.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnDestructionResetAndMoveAssignment)
{
    int raw = -1;
    {
        UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    UniqueFd a(::eventfd(0, EFD_CLOEXEC));
    UniqueFd b(::eventfd(0, EFD_CLOEXEC));
    const int first = a.get();
    const int second = b.get();
    a = std::move(b);  // closes a's old descriptor, takes b's
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());
    a.reset();
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(a);
}

TEST(UniqueFd, MoveConstructionAndReleaseHandOverOwnership)
{
    UniqueFd a(::eventfd(0, EFD_CLOEXEC));
    const int raw = a.get();
    UniqueFd b(std::move(a));
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(a.get(), -1);
    const int released = b.release();
    EXPECT_EQ(released, raw);
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(isOpen(raw));  // nobody closed it
    // Takes ownership back after release(), so the descriptor is closed at the end of the test.
    UniqueFd again(released);
    again.reset(again.get());  // resetting to the same descriptor keeps it open
    EXPECT_TRUE(isOpen(raw));
}

}  // namespace
}  // namespace kvx::platform
