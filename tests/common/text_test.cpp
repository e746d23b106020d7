/*
 * Pins how typed numbers are parsed, how integers are printed and how the small text helpers treat
 * their limits.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* text;
  bool ok;
  int32_t value;
};

TEST(ParseLong, AcceptsWhatTheNumberQuestionsAccept) {
  // Leading spaces are accepted, but not tabs or trailing spaces. A sign comes before the $ of a
  // hexadecimal number, and $FFFFFFFF fails as out of range instead of wrapping to -1.
  const ParseCase cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"   -5", true, -5},
      {"+7", true, 7},
      {"$1F", true, 31},
      {"$1f", true, 31},
      {"-$10", true, -16},
      {"0", true, 0},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"$7FFFFFFF", true, 2147483647},
      {"70000", true, 70000},
      // failures give 0
      {"", false, 0},
      {"   ", false, 0},
      {"42x", false, 0},
      {"42 ", false, 0},
      {"4 2", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"$G", false, 0},
      {"1F", false, 0},
      {"--5", false, 0},
      {"\t5", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"3000000000", false, 0},
      {"$FFFFFFFF", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const ParseCase& c : cases) {
    // Starts at a value no case expects, so a failed parse that left it unchanged would not pass
    // for the required 0.
    int32_t value = 12345;
    EXPECT_EQ(ParseLong(c.text, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

TEST(IntToStr, DecimalWithoutPadding) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-5), "-5");
  EXPECT_EQ(IntToStr(1573040), "1573040");
  // Written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(IntToStr(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

TEST(TextHelpers, LeftOfAndUpCase) {
  EXPECT_EQ(LeftOf("Gorvald", 3), "Gor");
  // A length beyond the text returns the whole text without padding.
  EXPECT_EQ(LeftOf("Gor", 10), "Gor");
  EXPECT_EQ(LeftOf("Gor", 0), "");
  EXPECT_EQ(UpCaseChar('a'), 'A');
  EXPECT_EQ(UpCaseChar('z'), 'Z');
  EXPECT_EQ(UpCaseChar('D'), 'D');
  EXPECT_EQ(UpCaseChar('1'), '1');
  EXPECT_EQ(UpCaseChar(char(0x84)), char(0x84)) << "only ASCII letters change";
}

}  // namespace
