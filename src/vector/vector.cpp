#include "vector/vector.h"

#include <cstdlib>
#include <cstring>

#include "plugin/check.h"

static const int VECTOR_FIRST_CAPACITY = 10;

static void vector_alloc(vector_t *v, size_t size)
{
    v->capacity = (int32_t)size;
    // A record set up with no slots has no slot array, whatever its memory
    // held before: freeing it later must not free a stray pointer.
    if (size == 0) {
        v->data = NULL;
        return;
    }
    v->data = (void **)malloc(size * sizeof(void *));
    VT_ASSERT(v->data != NULL);
    memset(v->data, 0, size * sizeof(void *));
}

void vector_init(vector_t *v)
{
    vector_init_with_size(v, 0);
}

void vector_init_with_size(vector_t *v, int size)
{
    VT_ASSERT(v != NULL);
    VT_ASSERT(size >= 0);
    v->count = 0;
    vector_alloc(v, (size_t)size);
}

int vector_count(const vector_t *v)
{
    VT_ASSERT(v != NULL);
    return v->count;
}

void vector_add(vector_t *v, void *element)
{
    VT_ASSERT(v != NULL);
    if (v->capacity == 0)
        vector_alloc(v, VECTOR_FIRST_CAPACITY);
    if (v->count == v->capacity) {
        // Doubling past 2^30 slots would overflow the 32-bit capacity.
        VT_ASSERT(v->capacity < (INT32_MAX / 2));
        v->capacity *= 2;
        void **grown = (void **)realloc(v->data, (size_t)v->capacity * sizeof(void *));
        v->data = grown;
        VT_ASSERT(v->data != NULL);
    }
    v->data[v->count++] = element;
}

void vector_set(vector_t *v, int index, void *element)
{
    VT_ASSERT(v != NULL);
    VT_ASSERT(index >= 0);
    if (index < v->count)
        v->data[index] = element;
}

void *vector_at(vector_t *v, int index)
{
    VT_ASSERT(v != NULL);
    VT_ASSERT(index >= 0);
    if (index < v->count)
        return v->data[index];
    return NULL;
}

void vector_delete(vector_t *v, int index)
{
    VT_ASSERT(v != NULL);
    VT_ASSERT(index >= 0);
    if (index >= v->count)
        return;
    v->data[index] = NULL;
    for (int i = index; i < v->count - 1; i++)
        v->data[i] = v->data[i + 1];
    v->count--;
}

void vector_sort(vector_t *v, vector_compare_fn compare)
{
    VT_ASSERT(v != NULL);
    if (v->count != 0)
        qsort(v->data, (size_t)v->count, sizeof(void *), compare);
}

void vector_clear(vector_t *v)
{
    VT_ASSERT(v != NULL);
    vector_free(v);
    vector_init(v);
}

void vector_free(vector_t *v)
{
    VT_ASSERT(v != NULL);
    if (v->data == NULL)
        return;
    free(v->data);
    v->data = NULL;
    v->capacity = 0;
    v->count = 0;
}
