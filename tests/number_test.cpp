#include <gtest/gtest.h>

#include <string>

#include "selection/number.h"

namespace {

struct number_case {
	std::string text;
	int base;
	bool reads;
	int32_t value;
	size_t count;
};

void PrintTo(const number_case &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.text)); }

const number_case number_cases[] = {
	{"12", 10, true, 12, 2},
	{"010", 10, true, 10, 3},
	{"0x1A", 10, true, 0, 1},	// base 10 knows no prefix
	{"  \t\n\v\f\r7z", 10, true, 7, 8},
	{"+5", 10, true, 5, 2},
	{"-5", 10, true, -5, 2},
	{"2147483647", 10, true, INT32_MAX, 10},
	{"2147483648", 10, true, INT32_MAX, 10},
	{"99999999999999999999999", 10, true, INT32_MAX, 23},
	{"-2147483648", 10, true, INT32_MIN, 11},
	{"-99999999999", 10, true, INT32_MIN, 12},
	{"", 10, false, 0, 0},
	{"   ", 10, false, 0, 0},
	{"-", 10, false, 0, 0},
	{"--5", 10, false, 0, 0},
	{"- 5", 10, false, 0, 0},
	{"ab", 10, false, 0, 0},
	{"\xa0" "5", 10, false, 0, 0},	// high bytes are not white space
	{"1f", 16, true, 0x1f, 2},
	{"1F", 10, true, 1, 1},
	{"0x1f", 16, true, 0x1f, 4},
	{"0X1F data", 16, true, 0x1f, 4},
	{"0x0x1f", 16, true, 0, 3},
	{"0x0x0x12", 16, true, 0, 3},
	{"+1f", 16, true, 0x1f, 3},
	{"-0x1", 16, true, -1, 4},
	{"  1f", 16, true, 0x1f, 4},
	{"ffffffff", 16, true, -1, 8},
	{"123456789", 16, true, -1, 9},
	{"-123456789", 16, true, -1, 10},	// too long: all ones whatever the sign
	{"0000000012345678", 16, true, 0x12345678, 16},	// leading zeros do not count
	{"80000000", 16, true, INT32_MIN, 8},
	{"-80000000", 16, true, INT32_MIN, 9},
	{"-1", 16, true, -1, 2},
	{"0x", 16, false, 0, 0},
	{"0xzz", 16, false, 0, 0},
	{"0x\n", 16, false, 0, 0},
	{"zz", 16, false, 0, 0},
	{"-+1", 16, false, 0, 0},
	{std::string("\0" "1", 2), 16, false, 0, 0},	// NUL is neither blank nor digit
	{std::string("1\0" "2", 3), 16, true, 1, 1},
};

class ReadNumber : public testing::TestWithParam<number_case> {};

TEST_P(ReadNumber, FollowsTheRules)
{
	const number_case &c = GetParam();
	int32_t value = 12345;
	size_t count = 999;
	ASSERT_EQ(read_number(c.text.data(), c.text.size(), c.base, &value, &count), c.reads)
		<< "text '" << c.text << "' base " << c.base;
	if (c.reads) {
		EXPECT_EQ(value, c.value) << c.text;
		EXPECT_EQ(count, c.count) << c.text;
	}
}

INSTANTIATE_TEST_SUITE_P(Table, ReadNumber, testing::ValuesIn(number_cases));

// Long texts take a shortcut for plain hex; it must agree with the rules.
TEST_P(ReadNumber, AgreesWhenTheTextIsLong)
{
	const number_case &c = GetParam();
	const std::string text = c.text + std::string(16, '|');
	int32_t value = 12345;
	size_t count = 999;
	ASSERT_EQ(read_number(text.data(), text.size(), c.base, &value, &count), c.reads) << c.text;
	if (c.reads) {
		EXPECT_EQ(value, c.value) << c.text;
		EXPECT_EQ(count, c.count) << c.text;
	}
}

TEST(ReadNumber, ShortcutMatchesTheRulesOnRandomTexts)
{
	const char alphabet[] = "0000123456789abcdefABCDEFxX+- \t|\xa0";
	uint32_t seed = 12345;
	for (int round = 0; round < 200000; round++) {
		char text[24];
		for (char &ch : text) {
			seed = seed * 1103515245u + 12345u;
			ch = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
		}
		// With a stop at 15, the whole text reads as its first 15 bytes
		// do; that short text is too short for the shortcut.
		text[15] = '|';
		int32_t short_value = 0, long_value = 0;
		size_t short_count = 0, long_count = 0;
		bool short_reads = read_number(text, 15, 16, &short_value, &short_count);
		bool long_reads = read_number(text, sizeof text, 16, &long_value, &long_count);
		ASSERT_EQ(long_reads, short_reads) << std::string(text, sizeof text);
		if (short_reads) {
			ASSERT_EQ(long_value, short_value) << std::string(text, sizeof text);
			ASSERT_EQ(long_count, short_count) << std::string(text, sizeof text);
		}
	}
}

TEST(ReadNumber, StopsAtTheGivenLength)
{
	int32_t value;
	size_t count;
	// A piece may end in the middle of what would be a longer number.
	ASSERT_TRUE(read_number("1234", 2, 10, &value, &count));
	EXPECT_EQ(value, 12);
	EXPECT_EQ(count, 2u);
	EXPECT_FALSE(read_number("0x12", 2, 16, &value, &count));
	EXPECT_FALSE(read_number("  5", 2, 10, &value, &count));
}

} // namespace
