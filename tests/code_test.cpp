// The readers of a record's code checked against the plain model: first
// check_record_start, the rule, then the readers in front of it on the
// same texts (the common form, and the whole reading with and without
// the answers kept for code texts met before), so that each agrees with
// the rule too. Both the selection and the used-code marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "listing/code.h"
#include "listing/used_codes.h"
#include "listing_model.h"
#include "reader_texts.h"
#include "selection/selection.h"

namespace {

using listing_model::model_number;
using reader_texts::shown;

// Codes either side of 0, of the tables' end, and of -1.
const std::vector<int32_t> SELECTED = {0, 1, 0xa, 0xfff, 0xffff, 0x10000, 0x10001, 0x1234567a, -1, -0xa};

void select_codes()
{
	reset_selection();
	for (int32_t c : SELECTED)
		add_code(c);
}

// A record-start text as the filter hands it over: the bytes at hand
// reach past the line end into the next line, and a code is what its own
// piece holds.
struct code_case {
	std::string bytes;
	size_t reach;
	size_t piece;	// up to and with the first line end
	model_number code;
	bool selected;
};

code_case make_case(const std::string &bytes, size_t reach)
{
	code_case c{bytes, reach, reach, {}, false};
	const size_t nl = bytes.find('\n');
	if (nl < reach)
		c.piece = nl + 1;
	c.code = listing_model::model_read_number(bytes.substr(0, c.piece), 0, 16);
	c.selected = c.code.found && std::find(SELECTED.begin(), SELECTED.end(), c.code.value) != SELECTED.end();
	return c;
}

bool marked_by_model(const model_number &n) { return n.found && n.value >= 0 && n.value < CODE_TABLE_LIMIT; }

// Every short text in one surrounding.
std::vector<code_case> short_cases(size_t which)
{
	std::vector<code_case> cases;
	reader_texts::each_short_text([&](const std::string &t) {
		const reader_texts::sample s = reader_texts::surrounding(t, which);
		cases.push_back(make_case(s.bytes, s.size));
	});
	return cases;
}

std::vector<code_case> random_cases()
{
	std::mt19937 rng(6);
	std::vector<code_case> cases;
	for (int round = 0; round < 20000; round++) {
		const std::string t = reader_texts::random_text(rng);
		const size_t most = std::min(t.size(), PIECE_MAX - RECORD_START.len);
		cases.push_back(make_case(t, most));
		cases.push_back(make_case(t, most == 0 ? 0 : rng() % most));
	}
	return cases;
}

std::string describe(const code_case &c, const char *reader, bool got)
{
	return std::string(reader) + " on " + shown(c.bytes.data(), c.reach) + " (" + std::to_string(c.piece) +
	       " bytes in its piece): the model reads " + shown(c.code) +
	       (c.selected ? ", selected" : ", not selected") + "; got " + (got ? "selected" : "not selected");
}

// Runs a reader over the cases: the selection must be the model's, and
// the code's mark must be there after the call. The marks as a whole are
// compared afterwards, with the model's in expected.
template <typename Reader>
std::string run_cases(const std::vector<code_case> &cases, const char *name, Reader read,
                      code_table &expected)
{
	for (const code_case &c : cases) {
		const bool got = read(c);
		if (got != c.selected)
			return describe(c, name, got);
		if (marked_by_model(c.code)) {
			if (!code_flag(used_codes, c.code.value))
				return describe(c, name, got) + ", and the code is not marked";
			set_code_flag(expected, c.code.value);
		}
	}
	return "";
}

// The first code whose mark is not the model's, or -1.
int32_t first_wrong_mark(const code_table &expected)
{
	for (int32_t code = 0; code < CODE_TABLE_LIMIT; code++)
		if (code_flag(used_codes, code) != code_flag(expected, code))
			return code;
	return -1;
}

std::string wrong_marks(const code_table &expected)
{
	const int32_t code = first_wrong_mark(expected);
	if (code < 0)
		return "";
	return "code " + std::to_string(code) +
	       (code_flag(used_codes, code) ? " is marked, not by the model" : " is not marked");
}

// For a reader that keeps nothing between calls: which case marks code.
template <typename Reader>
std::string who_marks(const std::vector<code_case> &cases, Reader read, int32_t code)
{
	for (const code_case &c : cases) {
		reset_used_codes();
		read(c);
		if (code_flag(used_codes, code))
			return "; " + shown(c.bytes.data(), c.reach) + " marks it";
	}
	return "";
}

bool the_rule(const code_case &c) { return check_record_start(c.bytes.data(), c.piece); }

template <code_way WAY>
bool read_code(const code_case &c)
{
	code_tally tally = {};
	return record_code_selected<WAY>(c.bytes.data(), c.reach, &tally);
}

std::string check_the_rule(const std::vector<code_case> &cases)
{
	reset_used_codes();
	code_table expected = {};
	std::string wrong = run_cases(cases, "check_record_start", the_rule, expected);
	if (wrong.empty() && first_wrong_mark(expected) >= 0)
		wrong = wrong_marks(expected) + who_marks(cases, the_rule, first_wrong_mark(expected));
	return wrong;
}

// The common form, one to eight digits read from SHORT_CODE_TEXT bytes:
// what it reads must be what the model reads, and it must read every
// such text.
std::string check_short_form(const std::vector<code_case> &cases)
{
	for (const code_case &c : cases) {
		if (c.reach < SHORT_CODE_TEXT)
			continue;	// it is asked only with that much at hand
		uint32_t code = 0;
		const size_t digits = read_short_code(c.bytes.data(), &code);
		const char *t = c.bytes.data();
		size_t run = 0;
		while (run < c.reach && digit_of(t[run]) < 16)
			run++;
		const bool common = run >= 1 && run <= SHORT_CODE_DIGITS && !(t[0] == '0' && (t[1] | 0x20) == 'x');
		const bool agrees = digits == 0 || (c.code.found && c.code.count == digits &&
		                                    c.code.value == static_cast<int32_t>(code));
		if (!agrees || (common && digits != run))
			return shown(t, c.reach) + ": the model reads " + shown(c.code) + ", read_short_code " +
			       (digits == 0 ? std::string("nothing")
			                    : std::to_string(digits) + " digits, value " +
			                          std::to_string(static_cast<int32_t>(code)));
	}
	return "";
}

class Codes : public testing::Test {
protected:
	void SetUp() override
	{
		select_codes();
		forget_answers();
		reset_used_codes();
	}
	void TearDown() override
	{
		forget_answers();
		reset_used_codes();
		reset_selection();
	}

	// Each reader over the cases in turn. The answers start empty, fill as
	// the texts come, and are asked again for every text a second time.
	// With them the marks are not cleared between the passes: a code is
	// marked when its answer is stored, not when it is given.
	static void check_every_reader(const std::vector<code_case> &cases)
	{
		ASSERT_EQ(check_the_rule(cases), "");
		ASSERT_EQ(check_short_form(cases), "");

		check_without_answers(cases, "record_code_selected<COMMON_FORM_FIRST>", read_code<COMMON_FORM_FIRST>);
		check_without_answers(cases, "record_code_selected<ANY_FORM>", read_code<ANY_FORM>);
		check_with_answers(cases, "record_code_selected<WHOLE_KEY_ANSWER>", read_code<WHOLE_KEY_ANSWER>);
		check_with_answers(cases, "record_code_selected<SHORT_ANSWER_FIRST>", read_code<SHORT_ANSWER_FIRST>);
	}

	template <typename Reader>
	static void check_without_answers(const std::vector<code_case> &cases, const std::string &name, Reader read)
	{
		reset_used_codes();
		code_table expected = {};
		ASSERT_EQ(run_cases(cases, name.c_str(), read, expected), "");
		if (first_wrong_mark(expected) >= 0)
			FAIL() << name << ": " << wrong_marks(expected) << who_marks(cases, read, first_wrong_mark(expected));
	}

	template <typename Reader>
	static void check_with_answers(const std::vector<code_case> &cases, const std::string &name, Reader read)
	{
		reset_used_codes();
		forget_answers();
		code_table expected = {};
		for (const std::string &pass : {name + ", answers cold", name + ", answers warm"}) {
			ASSERT_EQ(run_cases(cases, pass.c_str(), read, expected), "");
			ASSERT_EQ(wrong_marks(expected), "") << pass;
		}
	}
};

class ShortCodeTexts : public Codes, public testing::WithParamInterface<size_t> {};

TEST_P(ShortCodeTexts, EveryReaderAgreesWithTheRuleAndThePlainModel)
{
	check_every_reader(short_cases(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Surroundings, ShortCodeTexts, testing::Range(size_t{0}, reader_texts::SURROUNDINGS),
                         [](const auto &test) { return reader_texts::surrounding_name(test.param); });

TEST_F(Codes, RandomLongTextsAgreeWithTheRuleAndThePlainModel)
{
	check_every_reader(random_cases());
}

// A few cases by hand, small ones beside what fails above. Each text is
// followed by stops, so that the readers in front of the rule are asked.
TEST_F(Codes, ReadsEachForm)
{
	struct form {
		std::string text;
		bool selected;
		int32_t marked;	// -1: nothing marked
	};
	const form forms[] = {
		{"1234567a", true, -1},	// 0x1234567a, outside the table
		{"12345678a", true, -1},	// nine digits: -1
		{"0x1", true, 1},
		{"0X0x1", true, 0},
		{"00000000a", true, 0xa},
		{"0000000a", true, 0xa},
		{"\n1", false, -1},	// the line end ends the piece
		{" \t\v\f\ra", true, 0xa},
		{"-a", true, -1},
		{"ffff", true, 0xffff},
		{"10000", true, -1},
		{"fffff", false, -1},
		{"       0x1", true, 1},	// the 0x starts in the eighth byte
		{"      -0Xa", true, -1},
		{"       0xg", false, -1},	// a 0x that leads to no digit
		{"       0 1", true, 0},
	};
	for (const form &f : forms) {
		const std::string text = f.text + std::string(FAR_CODE_TEXT, '|');
		// Without answers, both ways, then with them cold and warm, then
		// the same with the short answers asked first.
		for (int asked = 0; asked < 6; asked++) {
			if (asked % 2 == 0 || asked == 1) {
				reset_used_codes();
				forget_answers();
			}
			code_tally tally = {};
			const char *t = text.data();
			const bool got = asked == 0  ? record_code_selected<COMMON_FORM_FIRST>(t, text.size(), &tally)
			                 : asked == 1 ? record_code_selected<ANY_FORM>(t, text.size(), &tally)
			                 : asked < 4 ? record_code_selected<WHOLE_KEY_ANSWER>(t, text.size(), &tally)
			                             : record_code_selected<SHORT_ANSWER_FIRST>(t, text.size(), &tally);
			EXPECT_EQ(got, f.selected) << shown(text.data(), text.size()) << ", asked " << asked;
			code_table expected = {};
			if (f.marked >= 0)
				set_code_flag(expected, f.marked);
			EXPECT_EQ(wrong_marks(expected), "") << shown(text.data(), text.size()) << ", asked " << asked;
		}
	}
}

// An answer is kept only where the key holds the byte after the number:
// the widest text of the usual other forms takes 15 bytes, the key's
// all, and the text after it, alike in those, is another code.
TEST_F(Codes, AnAnswerIsKeptOnlyWhereTheKeyHoldsTheByteAfterTheNumber)
{
	struct pair_case {
		std::string first, second;
	};
	const pair_case pairs[] = {
		{"    -0x0000000a|", "    -0x0000000ab"},	// -0xa selected, -0xab not
		{"\t \v -0X0000000a\n", "\t \v -0X0000000a0"},	// a line end after the first
		{"    +0x00001000|", "    +0x000010000"},	// 0x1000 not selected, 0x10000 is
		{"    +0x00000001|", "    +0x000000010"},	// 1 selected, 0x10 not
		{"   -0x0000000a|", "   -0x0000000ab"},	// one blank fewer: the key holds the byte after the first
	};
	for (const pair_case &p : pairs)
		for (const bool short_first : {false, true}) {
			const auto read = short_first ? record_code_selected<SHORT_ANSWER_FIRST> : record_code_selected<WHOLE_KEY_ANSWER>;
			forget_answers();
			for (const std::string &t : {p.first, p.second}) {
				const std::string text = t + std::string(FAR_CODE_TEXT, '|');
				code_tally tally = {};
				EXPECT_EQ(read(text.data(), text.size(), &tally), make_case(text, text.size()).selected)
				        << shown(text.data(), text.size()) << " after " << shown(p.first.data(), p.first.size())
				        << (short_first ? ", short answers first" : "");
			}
		}
}

// Two texts whose keys fall in one slot, alike in their first k bytes
// and not in byte k, for each k where enough texts differ after it to
// meet in a slot: short texts of six digits, and long ones of k blanks or
// fewer, then eight digits or as many as the key holds; a line end after
// them. The first is selected and read, so that its answer is kept; the
// second, another code, must not take it. A compare that stops short of
// any of those bytes is caught; the slots part texts that differ only in
// their last one or two (a multiplying hash), and there a compare that
// misses them could do no harm.
TEST_F(Codes, TextsThatShareASlotAreToldApartByEachByteOfTheirKey)
{
	static const char DIGITS[] = "0123456789abcdef";
	std::mt19937 rng(11);
	for (size_t k = 0; k + 1 < ANSWER_TEXT; k++) {
		for (const bool short_text : {true, false}) {
			const size_t blanks = short_text ? 0 : std::min<size_t>(k, ANSWER_TEXT - 1 - SHORT_CODE_DIGITS);
			const size_t length =
			        short_text ? SHORT_KEY_BYTES - 1 : std::min(blanks + SHORT_CODE_DIGITS, ANSWER_TEXT - 1);
			if (k >= length)
				continue;
			// A head is kept for as many texts as differ after it, up to 4096.
			const size_t per_head = size_t{1} << (4 * std::min<size_t>(length - k, 3));
			std::string head;
			std::vector<std::string> seen(ANSWER_SLOTS);
			std::string first, second;
			for (size_t tries = 0; tries < 20000 && second.empty(); tries++) {
				if (tries % per_head == 0) {
					head.assign(blanks, ' ');
					while (head.size() < k)
						head += DIGITS[rng() % 16];
				}
				std::string text = head;
				text += DIGITS[rng() % 16];
				while (text.size() < length)
					text += DIGITS[rng() % 16];
				text += '\n';
				text.append(FAR_CODE_TEXT, '|');
				const size_t slot = static_cast<size_t>(&answer_slot(answer_key(text.data())) - code_answers);
				if (!seen[slot].empty() && seen[slot].compare(0, k, head) == 0 && seen[slot][k] != text[k]) {
					first = seen[slot];
					second = text;
				}
				seen[slot] = text;
			}
			// Where fewer than three digits follow, the slots may keep
			// every such text apart.
			if (second.empty()) {
				ASSERT_LT(length - k, 3u) << "no two texts met in a slot, k " << k;
				continue;
			}
			const model_number first_code = listing_model::model_read_number(first, 0, 16);
			const model_number second_code = listing_model::model_read_number(second, 0, 16);
			ASSERT_TRUE(first_code.found && second_code.found && first_code.value != second_code.value);
			reset_selection();
			add_code(first_code.value);
			for (const bool short_first : {false, true}) {
				forget_answers();
				code_tally tally = {};
				const auto read = short_first ? record_code_selected<SHORT_ANSWER_FIRST> : record_code_selected<WHOLE_KEY_ANSWER>;
				ASSERT_TRUE(read(first.data(), first.size(), &tally)) << shown(first.data(), first.size());
				ASSERT_FALSE(read(second.data(), second.size(), &tally))
				        << shown(second.data(), second.size()) << " after " << shown(first.data(), first.size())
				        << (short_first ? ", short answers first" : "");
			}
		}
	}
}

// Three texts whose keys fall in one slot, read by turns: two selected,
// one not, each answered as the rule reads it, in two forms: short texts
// of six digits, and long ones of a blank, a sign and five digits.
// Once two of them have been read, each pushes the other out of the slot
// and finds its own answer among the older ones, so that reading them by
// turns reads neither again: nothing is marked anew, and one found among
// the older answers is found in its slot the next time.
TEST_F(Codes, TextsThatShareASlotAreAnsweredByTurns)
{
	static const char DIGITS[] = "0123456789abcdef";
	std::mt19937 rng(5);
	for (const std::string lead : {"", " +"}) {
		std::vector<std::vector<std::string>> by_slot(ANSWER_SLOTS);
		std::vector<std::string> texts;
		while (texts.empty()) {
			// Codes that have a mark: six digits, the first two 0, or five
			// after the lead, the first 0.
			std::string text = lead + (lead.empty() ? "00" : "0");
			for (int d = 0; d < 4; d++)
				text += DIGITS[rng() % 16];
			text += '\n';
			text.append(FAR_CODE_TEXT, '|');
			std::vector<std::string> &met = by_slot[static_cast<size_t>(&answer_slot(answer_key(text.data())) - code_answers)];
			if (std::find(met.begin(), met.end(), text) == met.end())
				met.push_back(text);
			if (met.size() == 3)
				texts = met;
		}
		std::vector<int32_t> code(3);
		for (size_t i = 0; i < 3; i++) {
			const model_number n = listing_model::model_read_number(texts[i], 0, 16);
			ASSERT_TRUE(n.found) << shown(texts[i].data(), texts[i].size());
			code[i] = n.value;
		}
		reset_selection();
		add_code(code[0]);
		add_code(code[2]);
		for (const bool short_first : {false, true}) {
			const auto read = short_first ? record_code_selected<SHORT_ANSWER_FIRST> : record_code_selected<WHOLE_KEY_ANSWER>;
			forget_answers();
			reset_used_codes();
			code_tally tally = {};
			code_table expected = {};
			for (size_t step = 0; step < 60; step++) {
				const size_t i = step < 30 ? rng() % 3 : step % 2;	// then the first two by turns
				if (step == 32) {	// both read, and each found again since
					reset_used_codes();
					memset(expected, 0, sizeof expected);
				}
				const std::string &t = texts[i];
				ASSERT_EQ(read(t.data(), t.size(), &tally), i != 1)
				        << shown(t.data(), t.size()) << ", step " << step << (short_first ? ", short answers first" : "");
				if (step < 32)
					set_code_flag(expected, code[i]);
			}
			EXPECT_EQ(wrong_marks(expected), "") << "\"" << lead << "\"" << (short_first ? ", short answers first" : "");
			// One found among the older answers is back in its slot.
			ASSERT_TRUE(read(texts[0].data(), texts[0].size(), &tally));
			const size_t misses = tally.misses;
			ASSERT_TRUE(read(texts[0].data(), texts[0].size(), &tally));
			EXPECT_EQ(tally.misses, misses) << "\"" << lead << "\"" << (short_first ? ", short answers first" : "");
		}
	}
}

} // namespace
