#include "base/base.h"
#include "platform/platform.h"
#include "tests/native/sim_fixture.h"

#include <cstdint>

namespace {

class GrowableArrayTest : public SimTest {};

/* Appends value, as a caller of MakeRoom does. */
bool Append(uint32_t **items, uint32_t *count, uint32_t *capacity, uint32_t value)
{
    if (!MakeRoom((void **)items, *count, capacity, sizeof **items, 4u))
        return false;
    (*items)[(*count)++] = value;
    return true;
}

TEST_F(GrowableArrayTest, DoublesFromTheFirstCapacityKeepingEveryItem)
{
    uint32_t *items = nullptr, count = 0, capacity = 0;
    const uint32_t capacityAfter[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
    for (uint32_t i = 0; i < 9; i++) {
        ASSERT_TRUE(Append(&items, &count, &capacity, 100 + i));
        EXPECT_EQ(capacity, capacityAfter[i]) << "after item " << i;
    }
    for (uint32_t i = 0; i < count; i++)
        EXPECT_EQ(items[i], 100 + i);
    /* The array moved twice; only the last block is live. */
    EXPECT_EQ(SimLiveAllocationCount(), 1);
    OsFree(items);
}

TEST_F(GrowableArrayTest, NoMemoryLeavesTheArrayAsItWas)
{
    uint32_t *items = nullptr, count = 0, capacity = 0;
    for (uint32_t i = 0; i < 4; i++)
        ASSERT_TRUE(Append(&items, &count, &capacity, i));
    uint32_t *before = items;
    SimArmFailureIn(SimInRole(SIM_ROLE_MAIN), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(Append(&items, &count, &capacity, 4));
    EXPECT_EQ(items, before);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(capacity, 4u);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(items[i], i);
    /* The next call finds the memory and grows. */
    EXPECT_TRUE(Append(&items, &count, &capacity, 4));
    EXPECT_EQ(capacity, 8u);
    OsFree(items);
}

} // namespace
