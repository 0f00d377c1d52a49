// csv_strsep against the C library's strsep, whose contract it keeps: the
// same fields, the same cursor after each, NULL once the text is used up.
// Input: one byte with the number of delimiters (0 to 3), the delimiters,
// then the text (up to its first NUL).
#include <string.h>

#include "fuzz_support.h"
#include "utils/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t ndelims = data[0] % 4;
    if (size < 1 + ndelims)
        return 0;
    std::string delims(reinterpret_cast<const char *>(data) + 1, ndelims);
    std::string text(reinterpret_cast<const char *>(data) + 1 + ndelims, size - 1 - ndelims);
    std::string mine_buf = text;
    std::string ref_buf = text;
    char *mine = mine_buf.data();
    char *ref = ref_buf.data();
    char *mine_cursor = mine;
    char *ref_cursor = ref;
    size_t length = strlen(mine);

    // The quoting splitter of Reaper lists: fields inside the text, each
    // ended, and done after at most one field per byte and one more.
    std::string quoted_buf = text;
    char *quoted = quoted_buf.data();
    char *quoted_cursor = quoted;
    bool open_quote = false;
    size_t fields = 0;
    for (char *field; (field = csv_quoted_field(&quoted_cursor, ',', &open_quote)) != NULL;) {
        FUZZ_CHECK(field >= quoted && field + strlen(field) <= quoted + length,
                   "quoted field %zu outside the text", fields);
        FUZZ_CHECK(++fields <= length + 1, "more quoted fields than the text has bytes");
    }

    // strsep ends after at most one field per byte and one more.
    for (size_t round = 0; round <= length + 1; round++) {
        char *a = csv_strsep(&mine_cursor, delims.c_str());
        char *b = strsep(&ref_cursor, delims.c_str());
        FUZZ_CHECK((a == NULL) == (b == NULL), "field %zu: one is NULL, the other not", round);
        FUZZ_CHECK((mine_cursor == NULL) == (ref_cursor == NULL), "cursor %zu", round);
        if (a == NULL)
            return 0;
        FUZZ_CHECK(a - mine == b - ref, "field %zu starts at %td, strsep says %td", round, a - mine,
                   b - ref);
        FUZZ_CHECK(a >= mine && a <= mine + length, "field %zu outside the text", round);
        FUZZ_CHECK(strcmp(a, b) == 0, "field %zu: \"%s\" against \"%s\"", round, a, b);
        if (mine_cursor != NULL)
            FUZZ_CHECK(mine_cursor - mine == ref_cursor - ref, "cursor %zu", round);
    }
    FUZZ_CHECK(false, "more fields than the text has bytes (%zu)", length);
    return 0;
}
