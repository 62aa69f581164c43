/*
 * Tests the owning wrappers for system handles: release at scope end or on put(), hand-over by
 * release() and by move, and the file owner's treatment of INVALID_HANDLE_VALUE as empty.
 */
#include "platform/Owners.h"

#include <gtest/gtest.h>

namespace {
// A closed handle makes GetHandleInformation fail, so this tells an open handle from a closed one.
bool IsOpen(HANDLE h)
{
    DWORD dwFlags = 0;
    return GetHandleInformation(h, &dwFlags) != FALSE;
}
}  // namespace

TEST(Owners, HandlesCloseAtScopeEndAndOnPut)
{
    HANDLE hFirst = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hSecond = NULL;
    {
        UniqueHandle event(hFirst);
        EXPECT_TRUE(IsOpen(hFirst));
        *event.put() = CreateEventW(NULL, TRUE, FALSE, NULL);  // put() frees the old value first
        hSecond = event.get();
        EXPECT_FALSE(IsOpen(hFirst));
        EXPECT_TRUE(IsOpen(hSecond));
    }
    EXPECT_FALSE(IsOpen(hSecond));
}

TEST(Owners, ReleaseHandsTheValueOverAndMoveTransfersIt)
{
    UniqueHandle event(CreateEventW(NULL, TRUE, FALSE, NULL));
    // The source is left empty, so only the new owner would close the event.
    UniqueHandle moved(std::move(event));
    EXPECT_FALSE(event.valid());
    HANDLE h = moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(IsOpen(h));
    CloseHandle(h);
}

TEST(Owners, FileOwnerTreatsInvalidHandleAsEmpty)
{
    UniqueFile file(CreateFileW(L"C:\\no\\such\\dir\\x", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(INVALID_HANDLE_VALUE, file.get());
}
