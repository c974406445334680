/*
 * Checks how parameter strings turn into an ordered selection of integer codes, and what is
 * written about text that can't be read. Every test goes through parse, which resets the shared
 * selection, feeds it the strings and returns a copy of the results. The selection itself stays in
 * globals, so is_selected answers for the latest parse. A table covers single tokens; the tests
 * after it cover splitting, order across parameters and the limit on codes kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streams/streams.h"
#include "selection/selection.h"

namespace {

// File-wide because the writer hook passes no context that could name a destination.
std::string captured;

// Appends, so successive messages, or one message written in parts, come out joined in order.
void capture(const char *buf, size_t len) { captured.append(buf, len); }

// Parses parameters the way the program does: the last one first.
struct parsed {
	std::vector<int32_t> codes;
	std::string messages;
	int unused;
};

// Takes the strings by value, so split_parameter gets a pointer into this copy and not into the
// caller's data. The results are copied out of the globals, so one parse's results survive the
// next.
parsed parse(std::vector<std::string> parameters)
{
	// Codes, messages and the report count would otherwise carry over from the previous parse.
	reset_selection();
	captured.clear();
	error_writer = capture;
	for (auto it = parameters.rbegin(); it != parameters.rend(); ++it)
		split_parameter(it->data());
	return parsed{std::vector<int32_t>(codes, codes + code_count), captured, unused_to_show};
}

struct token_case {
	std::string token;
	std::vector<int32_t> codes;
	std::string message;
};

// googletest finds this by argument-dependent lookup, so it must share token_case's namespace.
// PrintToString quotes the token and escapes bytes such as the tab.
void PrintTo(const token_case &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.token)); }

// An x anywhere makes the token hexadecimal. Decimal values saturate at the int32_t limits,
// hexadecimal ones at 0xFFFFFFFF, which is then taken as 32 bits: x123456789 gives -1. After a
// complete range a minus is a sign again, so 1-2-3 is 1 to 2, then -3. A descending range adds
// nothing and is not reported. Codes read before unreadable text are kept, except the start of a
// range whose end can't be read.
const token_case token_cases[] = {
	{"12", {12}, ""},
	{"010", {10}, ""},
	{"3-6", {3, 4, 5, 6}, ""},
	{"6-3", {}, ""},
	{"-2", {-2}, ""},
	{"1-2-3", {1, 2, -3}, ""},
	{"1+2", {1, 2}, ""},
	{"-5--2", {-5, -4, -3, -2}, ""},
	{"5-+7", {5, 6, 7}, ""},
	{"x1f-22", {0x1f, 0x20, 0x21, 0x22}, ""},
	{"0x1F", {0x1f}, ""},
	{"1Fx", {0x1f}, ""},
	{"99999999999", {INT32_MAX}, ""},
	{"-99999999999", {INT32_MIN}, ""},
	{"xFFFFFFFF", {-1}, ""},
	{"x-1", {-1}, ""},
	{"x123456789", {-1}, ""},
	{"x80000000", {INT32_MIN}, ""},
	{"2147483647-2147483647", {INT32_MAX}, ""},
	{"x7fffffff-7fffffff", {INT32_MAX}, ""},
	{"2147483646-99999999999", {INT32_MAX - 1, INT32_MAX}, ""},
	{"5-5", {5}, ""},
	{"5x5", {0x55}, ""},
	{"12ab", {12}, "Unable to scan ab\n"},
	{"-", {}, "Unable to scan -\n"},
	{"--5", {}, "Unable to scan --5\n"},
	{"5-", {}, "unable to scan remainder of parameter -"},
	{"5-z", {}, "unable to scan remainder of parameter -z"},
	{"1F", {1}, "Unable to scan F\n"},
	{"qz", {}, "Unable to scan z\n"},
	{"xqz", {}, "Unable to scan z\n"},	// letters removed do not show
	{"X", {}, ""},
	{"Q7", {7}, ""},
	{"1-3+9z", {1, 2, 3, 9}, "Unable to scan z\n"},
	{"\t5", {5}, ""},
	{"\t", {}, "Unable to scan \t\n"},
	{"5\t", {5}, "Unable to scan \t\n"},
	{"%s%n", {}, "Unable to scan %s%n\n"},
	{"7-%s", {}, "unable to scan remainder of parameter -%s"},
	// A sign between two numbers: + starts the next one, - a range.
	{"1+3", {1, 3}, ""},
	{"1-3", {1, 2, 3}, ""},
	{"x1+f", {1, 0xf}, ""},
	{"x1-3", {1, 2, 3}, ""},
	{"x1+-f", {1}, "Unable to scan +-f\n"},	// one sign only
	// Hexadecimal tokens of 15, 16 and 17 bytes once the x is gone, where
	// the reader's 16-byte shortcut starts, with a letter after the digits.
	{"x1gzzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzzz\n"},
	{"x1gzzzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzzzz\n"},
	{"x1gzzzzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzzzzz\n"},
	{"1gzzzzzzzzzzzzzzzx", {1}, "Unable to scan gzzzzzzzzzzzzzzz\n"},
	{"x12345678gzzzzzzz", {0x12345678}, "Unable to scan gzzzzzzz\n"},
	{"x123456789gzzzzzz", {-1}, "Unable to scan gzzzzzz\n"},
	{"x00000000000000001", {1}, ""},
	{"x1234567890abcdef", {-1}, ""},
	{"x1-2zzzzzzzzzzzzz", {1, 2}, "Unable to scan zzzzzzzzzzzzz\n"},
	{"x\t1gzzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzzz\n"},
	{"x+1gzzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzzz\n"},
	{"x-1gzzzzzzzzzzzzz", {-1}, "Unable to scan gzzzzzzzzzzzzz\n"},
	{"x0x1gzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzz\n"},	// both x go: 01g...
	{"1gzzzzzzzzzzzzzzz", {1}, "Unable to scan gzzzzzzzzzzzzzzz\n"},
};

class Token : public testing::TestWithParam<token_case> {};

// An empty expected message asserts that nothing was written.
TEST_P(Token, AddsCodesAndWritesMessages)
{
	const token_case &c = GetParam();
	parsed p = parse({c.token});
	EXPECT_EQ(p.codes, c.codes) << c.token;
	EXPECT_EQ(p.messages, c.message) << c.token;
}

INSTANTIATE_TEST_SUITE_P(Table, Token, testing::ValuesIn(token_cases));

TEST(Parameters, SplitAtBlanksAndCommasOnly)
{
	EXPECT_EQ(parse({"1 2,3"}).codes, (std::vector<int32_t>{1, 2, 3}));
	EXPECT_EQ(parse({",, 4 ,"}).codes, (std::vector<int32_t>{4}));
	parsed p = parse({",,", " ", ""});
	EXPECT_TRUE(p.codes.empty());
	EXPECT_EQ(p.messages, "");
}

TEST(Parameters, BaseIsChosenPerToken)
{
	EXPECT_EQ(parse({"10,x10"}).codes, (std::vector<int32_t>{10, 16}));
	EXPECT_EQ(parse({"x10,10"}).codes, (std::vector<int32_t>{16, 10}));
	EXPECT_EQ(parse({"x10 10"}).codes, (std::vector<int32_t>{16, 10}));
	EXPECT_EQ(parse({"10", "x10"}).codes, (std::vector<int32_t>{16, 10}));	// the last parameter first
}

TEST(Parameters, LaterParametersAreParsedFirst)
{
	// 4-6 goes in first, so the later 5 is a duplicate and keeps its place; in written order the
	// result would be 5, 4, 6.
	EXPECT_EQ(parse({"5", "4-6"}).codes, (std::vector<int32_t>{4, 5, 6}));
	parsed p = parse({"abc", "7zz"});
	EXPECT_EQ(p.codes, (std::vector<int32_t>{7}));
	EXPECT_EQ(p.messages, "Unable to scan zz\nUnable to scan abc\n");
}

TEST(Parameters, QSetsTheReportCountOnce)
{
	EXPECT_EQ(parse({"5"}).unused, 0);
	EXPECT_EQ(parse({"q5"}).unused, UNUSED_REPORT_COUNT);
	// Five q letters over three parameters leave the same count as one: it is set, not added up.
	EXPECT_EQ(parse({"q", "Q", "qq5q"}).unused, UNUSED_REPORT_COUNT);
}

TEST(SelectionSet, KeepsOrderAndAnswersForAnyValue)
{
	parse({"70000", "-3", "5", "x-1", "65535", "0"});
	for (int32_t code : {0, 65535, -1, 5, -3, 70000})
		EXPECT_TRUE(is_selected(code)) << code;
	// 65536 has the same low 16 bits as the selected 0, so a lookup that dropped the high bits
	// would find it.
	for (int32_t code : {1, 65536, -2, 4, 6, INT32_MIN, INT32_MAX})
		EXPECT_FALSE(is_selected(code)) << code;
	EXPECT_EQ(std::vector<int32_t>(codes, codes + code_count),
	          (std::vector<int32_t>{0, 65535, -1, 5, -3, 70000}));
}

TEST(SelectionSet, HoldsAtMostMaxCodes)
{
	const std::string refusal = "too many minor codes, only 1000 are kept\n";
	// The range holds 2^32 codes, a count that does not fit in 32 bits. The lowest 1000 are kept.
	parsed p = parse({"-2147483648-2147483647"});
	ASSERT_EQ(p.codes.size(), static_cast<size_t>(MAX_CODES));
	EXPECT_EQ(p.codes.front(), INT32_MIN);
	EXPECT_EQ(p.codes.back(), INT32_MIN + MAX_CODES - 1);
	EXPECT_EQ(p.messages, refusal);

	// Later refusals are silent; codes already present are still accepted,
	// and parsing goes on after a refused range.
	p = parse({"7 3000", "1-999 2000-3000 5 junk 500-600"});
	// The last parameter goes first: 1-999 and then 2000 fill the table, 2001 is the first code
	// refused, and 3000 from the other parameter is refused without a second message.
	EXPECT_EQ(p.codes.size(), static_cast<size_t>(MAX_CODES));
	EXPECT_TRUE(is_selected(2000));
	EXPECT_FALSE(is_selected(2001));
	EXPECT_FALSE(is_selected(3000));
	EXPECT_TRUE(is_selected(7));
	EXPECT_EQ(p.messages, refusal + "Unable to scan junk\n");
}

// A range as wide as the full table refuses nothing when all its codes are
// there already; one code wider, it meets a new one.
TEST(SelectionSet, FullTableTakesItsOwnCodesAgain)
{
	parsed p = parse({"1-1000", "1-1000"});
	EXPECT_EQ(p.codes.size(), static_cast<size_t>(MAX_CODES));
	EXPECT_EQ(p.messages, "");
	p = parse({"0-1000", "1-1000"});
	EXPECT_EQ(p.codes.size(), static_cast<size_t>(MAX_CODES));
	EXPECT_FALSE(is_selected(0));
	EXPECT_EQ(p.messages, "too many minor codes, only 1000 are kept\n");
}

TEST(SelectionSet, ManyFullRangesEndQuickly)
{
	// Walked code by code, these ranges would take about 8.6e13 steps, so the test finishes in
	// reasonable time only if a range stops early once the table is full. No time limit is
	// asserted.
	std::vector<std::string> ranges(20000, "-2147483648-2147483647");
	parsed p = parse(ranges);
	EXPECT_EQ(p.codes.size(), static_cast<size_t>(MAX_CODES));
	EXPECT_EQ(p.messages, "too many minor codes, only 1000 are kept\n");
}

} // namespace
