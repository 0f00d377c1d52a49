#pragma once
// A growable array of untyped pointers. It never owns the elements: freeing
// them before clearing the vector is the owner's job. No locking inside.
#include <cstddef>
#include <cstdint>

typedef struct _vector {
    void **data;      // slot array on the heap, NULL while capacity is 0
    int32_t capacity; // slots allocated
    int32_t count;    // slots in use
} vector_t;

typedef int (*vector_compare_fn)(const void *, const void *);

void vector_init(vector_t *v);
void vector_init_with_size(vector_t *v, int size);
int vector_count(const vector_t *v);
void vector_add(vector_t *v, void *element);
void vector_set(vector_t *v, int index, void *element);
void *vector_at(vector_t *v, int index);
void vector_delete(vector_t *v, int index);
void vector_sort(vector_t *v, vector_compare_fn compare);
void vector_clear(vector_t *v);
void vector_free(vector_t *v);
