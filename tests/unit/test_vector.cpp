// The pointer vector: growth, bounds, deletion order, sorting within count,
// release of the slot array, and the assertions that guard misuse.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vector/vector.h"

namespace
{

// Elements are addresses into this array, so that a test can name them by
// index and so that freeing one by mistake would crash (it is not heap memory).
int items[64];

void *item(int i)
{
    return &items[i];
}

// A record as its owner holds it: zero-filled, then set up.
struct Vec {
    vector_t v{};
    Vec()
    {
        vector_init(&v);
    }
    ~Vec()
    {
        vector_free(&v);
    }
    void add_items(int n)
    {
        for (int i = 0; i < n; i++)
            vector_add(&v, item(i));
    }
};

void expect_items(vector_t *v, const std::vector<int> &expected)
{
    ASSERT_EQ(vector_count(v), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(vector_at(v, static_cast<int>(i)), item(expected[i])) << "slot " << i;
}

TEST(Vector, FreshVectorIsEmptyWithoutSlotArray)
{
    Vec f;
    EXPECT_EQ(f.v.count, 0);
    EXPECT_EQ(f.v.capacity, 0);
    EXPECT_EQ(f.v.data, nullptr);
    EXPECT_EQ(vector_count(&f.v), 0);
    EXPECT_EQ(vector_at(&f.v, 0), nullptr);
}

// A record that does not start zero-filled (on the stack, or reused): set up
// with no slots, it holds no slot array, so freeing it frees nothing.
TEST(Vector, InitWithNoSlotsForgetsWhatTheRecordHeld)
{
    for (int size : {-1, 0}) {
        SCOPED_TRACE(size < 0 ? "vector_init" : "vector_init_with_size(v, 0)");
        vector_t v;
        memset(&v, 0xA5, sizeof v);
        if (size < 0)
            vector_init(&v);
        else
            vector_init_with_size(&v, size);
        EXPECT_EQ(v.data, nullptr);
        EXPECT_EQ(v.capacity, 0);
        EXPECT_EQ(v.count, 0);
        EXPECT_EQ(vector_at(&v, 0), nullptr);
        vector_free(&v); // would free 0xA5A5... without the mend
        vector_add(&v, item(2));
        EXPECT_EQ(v.capacity, 10);
        expect_items(&v, {2});
        vector_free(&v);
    }
}

TEST(Vector, GrowsFromTenByDoublingAndKeepsEarlierElements)
{
    // Capacity after the n-th add.
    const struct {
        int adds;
        int capacity;
    } checkpoints[] = {{1, 10}, {10, 10}, {11, 20}, {20, 20}, {21, 40}, {40, 40}, {41, 80}};

    Vec f;
    int added = 0;
    for (const auto &c : checkpoints) {
        SCOPED_TRACE(testing::Message() << "after " << c.adds << " adds");
        for (; added < c.adds; added++)
            vector_add(&f.v, item(added));
        EXPECT_EQ(f.v.capacity, c.capacity);
        ASSERT_NE(f.v.data, nullptr);
        std::vector<int> all;
        for (int i = 0; i < added; i++)
            all.push_back(i);
        expect_items(&f.v, all);
    }
}

TEST(Vector, GrowthFromPresizedArrayDoublesItsSize)
{
    vector_t v{};
    vector_init_with_size(&v, 5);
    for (int i = 0; i < 6; i++)
        vector_add(&v, item(i));
    EXPECT_EQ(v.capacity, 10);
    expect_items(&v, {0, 1, 2, 3, 4, 5});
    vector_free(&v);
}

TEST(Vector, StoresNullElements)
{
    Vec f;
    vector_add(&f.v, nullptr);
    vector_add(&f.v, item(1));
    EXPECT_EQ(vector_count(&f.v), 2);
    EXPECT_EQ(vector_at(&f.v, 0), nullptr);
    EXPECT_EQ(vector_at(&f.v, 1), item(1));
}

TEST(Vector, IndexAtOrBeyondCountReadsNull)
{
    Vec f;
    f.add_items(3); // capacity 10: slots 3..9 exist but are not in use
    for (int index : {3, 4, 9, 10, 11, INT_MAX}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        EXPECT_EQ(vector_at(&f.v, index), nullptr);
    }
}

TEST(Vector, SetReplacesOnlyWithinCount)
{
    const struct {
        int index;
        std::vector<int> expected;
    } cases[] = {
        {0, {9, 1, 2}},
        {2, {0, 1, 9}},
        {3, {0, 1, 2}}, // at count: no growth
        {10, {0, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "set at " << c.index);
        Vec f;
        f.add_items(3);
        void *beyond = f.v.data[3];
        vector_set(&f.v, c.index, item(9));
        expect_items(&f.v, c.expected);
        EXPECT_EQ(f.v.capacity, 10);
        EXPECT_EQ(f.v.data[3], beyond);
    }
}

TEST(Vector, SetOnUnsetVectorAllocatesNothing)
{
    Vec f;
    vector_set(&f.v, 0, item(0));
    EXPECT_EQ(f.v.count, 0);
    EXPECT_EQ(f.v.capacity, 0);
    EXPECT_EQ(f.v.data, nullptr);
}

TEST(Vector, DeleteShiftsLaterElementsAndKeepsOrder)
{
    const struct {
        int index;
        std::vector<int> expected;
    } cases[] = {
        {0, {1, 2, 3}},
        {1, {0, 2, 3}},
        {3, {0, 1, 2}},
        // At or above count: nothing happens.
        {4, {0, 1, 2, 3}},
        {100, {0, 1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "delete at " << c.index);
        Vec f;
        f.add_items(4);
        vector_delete(&f.v, c.index);
        expect_items(&f.v, c.expected);
        EXPECT_EQ(f.v.capacity, 10);
    }
}

TEST(Vector, DeleteOnEmptyVectorChangesNothing)
{
    Vec f;
    vector_delete(&f.v, 0);
    EXPECT_EQ(f.v.count, 0);
    EXPECT_EQ(f.v.data, nullptr);
}

// The sort comparator records every element it is shown.
std::vector<const void *> compared;

int compare_int_items(const void *a, const void *b)
{
    const int *x = *static_cast<const int *const *>(a);
    const int *y = *static_cast<const int *const *>(b);
    compared.push_back(x);
    compared.push_back(y);
    return (*x > *y) - (*x < *y);
}

TEST(Vector, SortOrdersOnlyTheSlotsInUse)
{
    int values[] = {40, 10, 30, 20};
    // Smaller than every element: a sort over the whole array would pull them forward.
    int sentinels[] = {-1, -2, -3, -4};

    vector_t v{};
    vector_init_with_size(&v, 8);
    for (int &value : values)
        vector_add(&v, &value);
    for (int i = 0; i < 4; i++)
        v.data[4 + i] = &sentinels[i];

    compared.clear();
    vector_sort(&v, compare_int_items);

    ASSERT_EQ(vector_count(&v), 4);
    EXPECT_EQ(vector_at(&v, 0), &values[1]);
    EXPECT_EQ(vector_at(&v, 1), &values[3]);
    EXPECT_EQ(vector_at(&v, 2), &values[2]);
    EXPECT_EQ(vector_at(&v, 3), &values[0]);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(v.data[4 + i], &sentinels[i]) << "slot " << 4 + i;
    EXPECT_FALSE(compared.empty());
    for (const void *seen : compared) {
        EXPECT_TRUE(seen >= static_cast<const void *>(values) &&
                    seen < static_cast<const void *>(values + 4))
            << "comparator saw an element outside the slots in use";
    }
    vector_free(&v);
}

TEST(Vector, SortOfEmptyVectorNeverCallsComparator)
{
    Vec unset; // no slot array at all
    vector_t presized{};
    vector_init_with_size(&presized, 4); // slot array, but nothing in use

    compared.clear();
    vector_sort(&unset.v, compare_int_items);
    vector_sort(&presized, compare_int_items);
    EXPECT_TRUE(compared.empty());
    EXPECT_EQ(unset.v.data, nullptr);
    vector_free(&presized);
}

TEST(Vector, ClearReleasesSlotArrayButNotElements)
{
    Vec f;
    f.add_items(12); // the elements are not heap blocks: freeing one would abort
    vector_clear(&f.v);
    EXPECT_EQ(f.v.count, 0);
    EXPECT_EQ(f.v.capacity, 0);
    EXPECT_EQ(f.v.data, nullptr);
    EXPECT_EQ(vector_at(&f.v, 0), nullptr);

    vector_add(&f.v, item(5));
    EXPECT_EQ(f.v.capacity, 10);
    expect_items(&f.v, {5});
}

TEST(Vector, FreeTwiceIsHarmless)
{
    vector_t v{};
    vector_init(&v);
    vector_add(&v, item(0));
    vector_free(&v);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.count, 0);
    vector_free(&v);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.count, 0);
    // And the record is usable again.
    vector_init(&v);
    vector_add(&v, item(1));
    expect_items(&v, {1});
    vector_free(&v);
}

TEST(Vector, InitWithSizeGivesThatManyNullSlots)
{
    vector_t v{};
    vector_init_with_size(&v, 5);
    EXPECT_EQ(v.capacity, 5);
    EXPECT_EQ(v.count, 0);
    ASSERT_NE(v.data, nullptr);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(v.data[i], nullptr) << "slot " << i;
    EXPECT_EQ(vector_at(&v, 0), nullptr);
    vector_free(&v);
    EXPECT_EQ(v.data, nullptr);
}

// Misuse stops the process with the failing expression, in every build type.
class VectorDeathTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(VectorDeathTest, NullVectorStopsEveryOperation)
{
    vector_t *none = nullptr;
    const char *expected = "Assertion failed: v != NULL";
    EXPECT_DEATH(vector_init(none), expected);
    EXPECT_DEATH(vector_init_with_size(none, 5), expected);
    EXPECT_DEATH(vector_count(none), expected);
    EXPECT_DEATH(vector_add(none, item(0)), expected);
    EXPECT_DEATH(vector_set(none, 0, item(0)), expected);
    EXPECT_DEATH(vector_at(none, 0), expected);
    EXPECT_DEATH(vector_delete(none, 0), expected);
    EXPECT_DEATH(vector_sort(none, compare_int_items), expected);
    EXPECT_DEATH(vector_clear(none), expected);
    EXPECT_DEATH(vector_free(none), expected);
}

TEST_F(VectorDeathTest, NegativeIndexStops)
{
    Vec f;
    f.add_items(3);
    const char *expected = "Assertion failed: index >= 0";
    EXPECT_DEATH(vector_at(&f.v, -1), expected);
    EXPECT_DEATH(vector_set(&f.v, -1, item(0)), expected);
    EXPECT_DEATH(vector_delete(&f.v, INT_MIN), expected);
}

} // namespace
