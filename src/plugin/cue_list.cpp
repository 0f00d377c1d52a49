// Making and ordering cue records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/check.h"
#include "plugin/cue.h"

cue_t *cue_new(const char *name, size_t name_length, const char *osc_addr, size_t addr_length)
{
    if (name_length > CUE_NAME_SIZE - 1)
        name_length = CUE_NAME_SIZE - 1;
    if (addr_length > CUE_ADDR_SIZE - 1)
        addr_length = CUE_ADDR_SIZE - 1;
    cue_t *cue = (cue_t *)malloc(sizeof(cue_t) + addr_length + 1 + name_length + 1);
    VT_ASSERT(cue != NULL);
    char *text = (char *)(cue + 1);
    memcpy(text, osc_addr, addr_length);
    text[addr_length] = '\0';
    cue->osc_addr = text;
    text += addr_length + 1;
    memcpy(text, name, name_length);
    text[name_length] = '\0';
    cue->name = text;
    cue->time = -1;
    memset(cue->id, 0, sizeof cue->id);
    cue->message = NULL;
    return cue;
}

int compare_cues(const void *a, const void *b)
{
    const cue_t *first = *(const cue_t *const *)a;
    const cue_t *second = *(const cue_t *const *)b;
    if (first->time < second->time)
        return -1;
    if (first->time > second->time)
        return 1;
    return 0;
}

namespace
{

// Sorting small keys side by side is far quicker than sorting pointers to
// records spread over the heap, and a radix sort of them quicker still.
struct sort_key_t {
    uint64_t key; // the time's bits, turned so that unsigned order is time order
    int32_t index;
};

const int RADIX_BITS = 11;
const int RADIX_PASSES = 6; // 66 bits cover the 64 of a key
const size_t RADIX_BUCKETS = (size_t)1 << RADIX_BITS;

uint64_t time_key(double time)
{
    if (time == 0)
        time = 0; // -0 and 0 are the same time, as compare_cues has it
    uint64_t bits;
    memcpy(&bits, &time, sizeof bits);
    const uint64_t sign = (uint64_t)1 << 63;
    return (bits & sign) != 0 ? ~bits : bits | sign;
}

size_t digit(uint64_t key, int pass)
{
    return (size_t)(key >> (pass * RADIX_BITS)) & (RADIX_BUCKETS - 1);
}

bool in_time_order(vector_t *v)
{
    for (int i = 1; i < v->count; i++)
        if (((cue_t *)v->data[i])->time < ((cue_t *)v->data[i - 1])->time)
            return false;
    return true;
}

// Least significant digit first: each pass is stable, so keys of equal time
// stay in index order. Returns the buffer that holds the result.
sort_key_t *radix_sort(sort_key_t *keys, sort_key_t *spare, size_t n)
{
    static_assert(RADIX_BITS * RADIX_PASSES >= 64, "the passes cover every bit");
    std::vector<size_t> counts(RADIX_BUCKETS * RADIX_PASSES, 0);
    for (size_t i = 0; i < n; i++)
        for (int pass = 0; pass < RADIX_PASSES; pass++)
            counts[pass * RADIX_BUCKETS + digit(keys[i].key, pass)]++;
    for (int pass = 0; pass < RADIX_PASSES; pass++) {
        size_t *count = &counts[pass * RADIX_BUCKETS];
        // A digit that every key shares moves nothing.
        if (count[digit(keys[0].key, pass)] == n)
            continue;
        size_t offset = 0;
        for (size_t b = 0; b < RADIX_BUCKETS; b++) {
            size_t c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (size_t i = 0; i < n; i++)
            spare[count[digit(keys[i].key, pass)]++] = keys[i];
        std::swap(keys, spare);
    }
    return keys;
}

} // namespace

void sort_cue_list(vector_t *v)
{
    VT_ASSERT(v);
    if (v->count < 2 || in_time_order(v))
        return;
    size_t n = (size_t)v->count;
    sort_key_t *keys = (sort_key_t *)malloc(n * sizeof *keys);
    sort_key_t *spare = (sort_key_t *)malloc(n * sizeof *spare);
    void **sorted = (void **)malloc(n * sizeof *sorted);
    if (keys == NULL || spare == NULL || sorted == NULL) {
        // Short of memory: a slower sort that can do without its own.
        free(keys);
        free(spare);
        free(sorted);
        std::stable_sort((cue_t **)v->data, (cue_t **)v->data + n,
                         [](const cue_t *a, const cue_t *b) { return a->time < b->time; });
        return;
    }
    for (size_t i = 0; i < n; i++)
        keys[i] = {time_key(((cue_t *)v->data[i])->time), (int32_t)i};
    const sort_key_t *order = radix_sort(keys, spare, n);
    for (size_t i = 0; i < n; i++)
        sorted[i] = v->data[order[i].index];
    memcpy(v->data, sorted, n * sizeof *sorted);
    free(sorted);
    free(spare);
    free(keys);
}
