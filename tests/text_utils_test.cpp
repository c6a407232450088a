// Number conversions and text operations.
#include <gtest/gtest.h>

#include "door/text_utils.h"

// Checks the number conversions, the case, padding and splitting calls and the Text type at their
// edges, where a changed limit would show first. The tests share no state and compare fixed inputs
// with literal results, so they can run in any order. The splitting tests also feed one call's
// tail into the next, as a wrapping loop does.
TEST(TextUtils, NumberToText) {
    EXPECT_EQ(int_to_text(-32768), "-32768");
    EXPECT_EQ(int_to_text(0), "0");
    EXPECT_EQ(word_to_text(65535), "65535");
    EXPECT_EQ(long_to_text(0), "0");
    EXPECT_EQ(long_to_text(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(wide_to_text(10000000000LL), "10000000000");
}

TEST(TextUtils, TextToNumber) {
    struct Row {
        const char* text;
        std::int32_t as_long;
        std::int16_t as_int;
        std::uint16_t as_word;
    };
    // The narrow columns are the low 16 bits of the long: 70000 - 65536 = 4464, and -12 reads as
    // 65524 in a word. Text that is no whole number or does not fit gives 0 in all three. A
    // hexadecimal number may fill 32 bits, so $FFFFFFFF is -1 and $100000000 is 0.
    const Row rows[] = {
        {"12", 12, 12, 12},
        {"+12", 12, 12, 12},
        {" 12", 12, 12, 12},
        {"  12", 12, 12, 12},
        {"-12", -12, -12, 65524},
        {"$1F", 31, 31, 31},
        {"$1f", 31, 31, 31},
        {"-$10", -16, -16, 65520},
        {"$FFFFFFFF", -1, -1, 65535},
        {"$100000000", 0, 0, 0},
        {"12 ", 0, 0, 0},
        {"12a", 0, 0, 0},
        {"", 0, 0, 0},
        {" ", 0, 0, 0},
        {"-", 0, 0, 0},
        {"+", 0, 0, 0},
        {"$", 0, 0, 0},
        {"1 2", 0, 0, 0},
        {"70000", 70000, 4464, 4464},
        {"-1", -1, -1, 65535},
        {"65536", 65536, 0, 0},
        {"2147483647", 2147483647, -1, 65535},
        {"2147483648", 0, 0, 0},
        {"-2147483648", -2147483647 - 1, 0, 0},
        {"-2147483649", 0, 0, 0},
        {"99999999999999999999", 0, 0, 0},
        {"01", 1, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(text_to_long(r.text), r.as_long);
        EXPECT_EQ(text_to_int(r.text), r.as_int);
        EXPECT_EQ(text_to_word(r.text), r.as_word);
    }
}

TEST(TextUtils, UpperCaseLeavesOtherBytes) {
    EXPECT_EQ(upper_case("Local"), "LOCAL");
    EXPECT_EQ(upper_case("a\x84z{"), "A\x84Z{");
}

TEST(TextUtils, PadAndRepeat) {
    EXPECT_EQ(pad_right("abc", 5), "abc  ");
    EXPECT_EQ(pad_right("abc", 2), "ab");
    EXPECT_EQ(pad_right("abc", 0), "");
    EXPECT_EQ(pad_right("abc", 255).size(), 255u);
    EXPECT_EQ(repeat_text("-=", 3), "-=-=-=");
    // 200 pairs would make 400 characters; the result stops at 255, in the middle of a pair.
    EXPECT_EQ(repeat_text("-=", 200).size(), 255u);
    EXPECT_EQ(repeat_text("-=", 0), "");
    EXPECT_EQ(repeat_text("", 10), "");
}

TEST(TextUtils, SplitAtWord) {
    Text tail("unchanged");
    // The head keeps the blank it breaks at and the tail starts with a blank too; the next split
    // drops that one, so " three" comes back as "three".
    EXPECT_EQ(split_at_word("one two three", 8, tail), "one two ");
    EXPECT_EQ(tail, " three");
    Text tail2;
    EXPECT_EQ(split_at_word(tail, 8, tail2), "three");
    EXPECT_EQ(tail2, "");
    // No blank to break at: cut hard, so a loop over the tail always ends.
    Text t3;
    EXPECT_EQ(split_at_word("abcdefghij", 4, t3), "abcd");
    EXPECT_EQ(t3, "efghij");
    Text t4;
    // Width 0 still takes one character, without which a loop over the tail would never get
    // shorter.
    EXPECT_EQ(split_at_word("abc", 0, t4).size(), 1u);
}

TEST(TextUtils, SplitLoopTerminatesOnAnyText) {
    const char* texts[] = {"     ", "  a  b", "x", "                                           end", ""};
    for (const char* s : texts) {
        for (int width : {0, 1, 2, 5, 40}) {
            Text rest(s), head;
            // Bounds the loop, so a split that makes no progress fails the test instead of hanging
            // it.
            int guard = 0;
            do {
                Text tail;
                head = split_at_word(rest, width, tail);
                rest = tail;
            } while (!rest.empty() && ++guard < 1000);
            EXPECT_LT(guard, 1000) << s << " width " << width;
        }
    }
}

TEST(TextUtils, WithArticle) {
    EXPECT_EQ(with_article("Ace"), "an Ace");
    EXPECT_EQ(with_article("Eight"), "an Eight");
    EXPECT_EQ(with_article("King"), "a King");
    EXPECT_EQ(with_article("  ace"), "an ace");
    EXPECT_EQ(with_article(""), "a ");
    EXPECT_EQ(with_article("   "), "a ");
}

TEST(TextUtils, FileExists) {
    EXPECT_FALSE(file_exists(""));
    EXPECT_FALSE(file_exists("/nonexistent/file"));
    // A directory does not count as a file.
    EXPECT_FALSE(file_exists("/tmp"));
    EXPECT_TRUE(file_exists("/etc/hostname") || file_exists("/etc/passwd"));
}

TEST(TextType, CutAt255) {
    Text a(std::string(200, 'a'));
    Text b = a + Text(std::string(100, 'b'));
    EXPECT_EQ(b.size(), 255u);
    // 200 a's leave room for 55 of the 100 b's, so the last character kept is a 'b': the cut falls
    // on the end of the joined text.
    EXPECT_EQ(b[254], 'b');
    EXPECT_EQ(Text(std::string(300, 'x')).size(), 255u);
}
