#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "listing_model.h"
#include "reader_texts.h"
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

// Empty when read_number agrees with the plain model on text[0..size),
// with and without the count wanted; else what differs.
std::string disagreement(const char *text, size_t size, int base)
{
	const listing_model::model_number want =
		listing_model::model_read_number(std::string(text, size), 0, base);
	listing_model::model_number got;
	size_t count = 0;
	got.found = read_number(text, size, base, &got.value, &count);
	got.count = got.found ? count : 0;
	int32_t value_only = 0;
	const bool found_value_only = read_number(text, size, base, &value_only, nullptr);
	const bool same = got.found == want.found &&
	                  (!want.found || (got.value == want.value && got.count == want.count));
	const bool same_value_only = found_value_only == want.found && (!want.found || value_only == want.value);
	if (same && same_value_only)
		return "";
	return reader_texts::shown(text, size) + " base " + std::to_string(base) + ": the model reads " +
	       reader_texts::shown(want) + ", read_number " + reader_texts::shown(got) +
	       (found_value_only ? ", value only " + std::to_string(value_only) : ", value only no number");
}

// The 16-byte shortcut and the general rules, on every short text in
// each surrounding: cut short (under 16 bytes, the general rules) or with
// 16 bytes or more at hand (the shortcut first).
class ShortNumberTexts : public testing::TestWithParam<size_t> {};

TEST_P(ShortNumberTexts, ReadNumberAgreesWithThePlainModel)
{
	const size_t which = GetParam();
	reader_texts::each_short_text([which](const std::string &t) {
		if (HasFatalFailure())
			return;	// the first text that differs is enough
		const reader_texts::sample s = reader_texts::surrounding(t, which);
		ASSERT_EQ(disagreement(s.bytes.data(), s.size, 16), "");
		if (s.size < 16) {	// decimal has no shortcut to check
			ASSERT_EQ(disagreement(s.bytes.data(), s.size, 10), "");
		}
	});
}

INSTANTIATE_TEST_SUITE_P(Surroundings, ShortNumberTexts, testing::Range(size_t{0}, reader_texts::SURROUNDINGS),
                         [](const auto &test) { return reader_texts::surrounding_name(test.param); });

TEST(ReadNumber, AgreesWithThePlainModelOnRandomLongTexts)
{
	std::mt19937 rng(17);
	for (int round = 0; round < 20000; round++) {
		const std::string t = reader_texts::random_text(rng);
		const size_t cut = t.empty() ? 0 : rng() % t.size();
		for (int base : {16, 10}) {
			ASSERT_EQ(disagreement(t.data(), t.size(), base), "");
			ASSERT_EQ(disagreement(t.data(), cut, base), "");
		}
	}
}

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
// Empty when take_prefixed_hex, given the bytes as the reach of the
// number's text, PREFIXED_HEX_TEXT or more, either leaves it to the
// general rules or reads what the plain model reads of the text; else
// what differs. *answered counts the texts it read. A text that starts
// with white space ends with the first line end, as the filter cuts it.
std::string prefixed_disagreement(const std::string &bytes, size_t *answered)
{
	if (bytes.size() < PREFIXED_HEX_TEXT)
		return "given " + reader_texts::shown(bytes.data(), bytes.size()) + ", too short a reach";
	size_t text_size = bytes.size();
	const size_t line_end = bytes.find('\n');
	if (std::string(" \t\n\v\f\r").find(bytes[0]) != std::string::npos && line_end != std::string::npos)
		text_size = line_end + 1;
	int32_t value = 0;
	size_t count = 0;
	if (!take_prefixed_hex(bytes.data(), &value, &count))
		return "";
	++*answered;
	const listing_model::model_number want = listing_model::model_read_number(bytes.substr(0, text_size), 0, 16);
	if (want.found && want.value == value && want.count == count)
		return "";
	listing_model::model_number got;
	got.found = true;
	got.value = value;
	got.count = count;
	return reader_texts::shown(bytes.data(), text_size) + ": the model reads " + reader_texts::shown(want) +
	       ", take_prefixed_hex " + reader_texts::shown(got);
}

// Runs of blanks, signs and 0x before a short text: those the shortcut
// takes, and a few it leaves to the general rules.
// Behind none, the short text must bring one of its own.
// A second 0x is read as a 0 that an x ends.
const char *const PREFIXED_LEADS[] = {"",    " ",   "\t",    "\r\v", "    ", "+",     "-",     " -",   "\f+",
                                      "0x",  "0X",  "-0x",   "  +0X", "    -0x", "0x0x", "     ", "+-",  "0x "};
constexpr size_t PREFIXED_LEADS_TAKEN = 15;	// the first 15; the others never read

// Every short text behind each lead, then followed by what may follow a
// code: more digits, a line end, zeros, a stop. Behind a lead that the
// shortcut takes, it must read some texts.
class PrefixedShortcut : public testing::TestWithParam<size_t> {};

TEST_P(PrefixedShortcut, AgreesWithThePlainModel)
{
	const std::string lead = PREFIXED_LEADS[GetParam()];
	size_t answered = 0;
	reader_texts::each_short_text([&](const std::string &t) {
		if (HasFatalFailure())
			return;
		const std::string s = lead + t;
		ASSERT_EQ(prefixed_disagreement(s + std::string(16, '7'), &answered), "");
		ASSERT_EQ(prefixed_disagreement(s + "\n5" + std::string(16, '|'), &answered), "");
		ASSERT_EQ(prefixed_disagreement(s + std::string(16, '0') + "|", &answered), "");
		ASSERT_EQ(prefixed_disagreement(s + std::string(16, '|'), &answered), "");
	});
	if (GetParam() < PREFIXED_LEADS_TAKEN)
		EXPECT_GT(answered, 0u);
	else
		EXPECT_EQ(answered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Leads, PrefixedShortcut, testing::Range(size_t{0}, std::size(PREFIXED_LEADS)));

// The widest text behind each lead, read as the model reads it: eight
// digits are the most it takes, not one fewer.
TEST(PrefixedShortcut, TakesEightDigitsBehindEachLead)
{
	const char *const texts[] = {"12345678", "    fedcba98", "-89abcdef", "\t+0X0000000f", "    -0x7fffffff",
	                             "0x80000000"};
	for (const std::string t : texts) {
		const std::string bytes = t + std::string(16, '|');
		int32_t value = 0;
		size_t count = 0;
		ASSERT_TRUE(take_prefixed_hex(bytes.data(), &value, &count)) << t;
		const listing_model::model_number want = listing_model::model_read_number(t, 0, 16);
		EXPECT_EQ(value, want.value) << t;
		EXPECT_EQ(count, want.count) << t;
	}
}

TEST(PrefixedShortcut, AgreesWithThePlainModelOnRandomTexts)
{
	std::mt19937 rng(23);
	size_t answered = 0;
	for (int round = 0; round < 20000; round++) {
		const std::string t = reader_texts::random_text(rng);
		const std::string cut = t.substr(0, t.empty() ? 0 : rng() % t.size());
		ASSERT_EQ(prefixed_disagreement(t.size() >= PREFIXED_HEX_TEXT ? t : t + std::string(16, '|'), &answered), "");
		ASSERT_EQ(prefixed_disagreement(cut + std::string(16, '7'), &answered), "");
	}
	EXPECT_GT(answered, 0u);
}
#endif

} // namespace
