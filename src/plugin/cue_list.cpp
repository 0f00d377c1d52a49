// Making and ordering cue records.
#include <algorithm>
#include <cstdlib>
#include <cstring>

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
// records spread over the heap.
struct sort_key_t {
    double time;
    int32_t index;
};

bool key_before(const sort_key_t &a, const sort_key_t &b)
{
    if (a.time < b.time)
        return true;
    if (b.time < a.time)
        return false;
    return a.index < b.index;
}

bool in_time_order(vector_t *v)
{
    for (int i = 1; i < v->count; i++)
        if (((cue_t *)v->data[i])->time < ((cue_t *)v->data[i - 1])->time)
            return false;
    return true;
}

} // namespace

void sort_cue_list(vector_t *v)
{
    VT_ASSERT(v);
    if (v->count < 2 || in_time_order(v))
        return;
    size_t n = (size_t)v->count;
    sort_key_t *keys = (sort_key_t *)malloc(n * sizeof *keys);
    void **sorted = (void **)malloc(n * sizeof *sorted);
    if (keys == NULL || sorted == NULL) {
        // Short of memory: the slower sort, which needs none of its own.
        free(keys);
        free(sorted);
        std::stable_sort((cue_t **)v->data, (cue_t **)v->data + n,
                         [](const cue_t *a, const cue_t *b) { return a->time < b->time; });
        return;
    }
    for (size_t i = 0; i < n; i++)
        keys[i] = {((cue_t *)v->data[i])->time, (int32_t)i};
    std::sort(keys, keys + n, key_before);
    for (size_t i = 0; i < n; i++)
        sorted[i] = v->data[keys[i].index];
    memcpy(v->data, sorted, n * sizeof *sorted);
    free(sorted);
    free(keys);
}
