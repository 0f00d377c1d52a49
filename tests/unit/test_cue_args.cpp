// Cue arguments as the plain-list reader encodes them: which fields have
// arguments, the type of each word, and the errors that make a cue unread.
#include <gtest/gtest.h>

#include <string>

#include "plugin/cue_args.h"

namespace
{

TEST(CueArgs, EncodesEachWordByItsForm)
{
    struct Case {
        std::string field;
        int rc;
        const char *path;
        const char *types; // the type tag string, or the error
    };
    const Case cases[] = {
        {"/plain", 0, "", ""},
        {"no/slash 1", 0, "", ""},
        {" /lead 1", 0, "", ""},
        {"/a ", 1, "/a", ","},
        {"/a 1 -2 +3 2147483647", 1, "/a", ",iiii"},
        {"/a 2147483648 1.5 -0.25 1e3 .5", 1, "/a", ",fffff"},
        {"/a true false TRUE", 1, "/a", ",TFs"},
        {"/a word \"two words\" \"\" 1x 1.2.3", 1, "/a", ",sssss"},
        {"/a nan inf", 1, "/a", ",ss"},
        {"/a \"open", -1, "", "a quote is not closed"},
        {"/a \"closed\"tail", -1, "", "a closing quote is followed by more text"},
        {"/a " + std::string(300, 'x'), -1, "", "arguments longer than 256 bytes encoded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        char path[256] = "";
        unsigned char args[CUE_ARGS_MAX];
        size_t size = 0;
        const char *error = "";
        int rc = cue_args_encode(c.field.c_str(), path, sizeof path, args, &size, &error);
        ASSERT_EQ(rc, c.rc);
        if (rc == 1) {
            EXPECT_STREQ(path, c.path);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(args)), c.types);
            EXPECT_EQ(size % 4, 0u);
        } else if (rc < 0) {
            EXPECT_STREQ(error, c.types);
        }
    }
}

} // namespace
