#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "listing/code.h"
#include "listing/filter.h"
#include "listing/scan.h"
#include "listing_model.h"
#include "listing_shapes.h"
#include "selection/selection.h"

namespace {

// Feeds a string in reads of a fixed size (0: as much as asked).
struct string_reader {
	std::string data;
	size_t step;
	size_t pos = 0;
	bool interrupt_next = true;	// every other read fails with EINTR first
	// Written into the buffer after the bytes that each read gives, as
	// far as it has room, like what an earlier read left there: the
	// filter must not take them for input.
	std::string after_end = {};
};

ssize_t read_string(void *context, char *buf, size_t len)
{
	auto *r = static_cast<string_reader *>(context);
	if ((r->interrupt_next = !r->interrupt_next)) {
		errno = EINTR;
		return -1;
	}
	size_t n = r->data.size() - r->pos;
	if (n > len)
		n = len;
	if (r->step != 0 && n > r->step)
		n = r->step;
	memcpy(buf, r->data.data() + r->pos, n);
	memcpy(buf + n, r->after_end.data(), std::min(r->after_end.size(), len - n));
	r->pos += n;
	return static_cast<ssize_t>(n);
}

// Takes at most `step` bytes a call (0: all), like a slow pipe.
struct string_writer {
	std::string data;
	size_t step = 0;
	size_t calls = 0;
	size_t pieces = 0;	// given, over all calls
};

ssize_t write_string(void *context, const struct iovec *iov, int count)
{
	auto *w = static_cast<string_writer *>(context);
	w->calls++;
	w->pieces += static_cast<size_t>(count);
	size_t taken = 0;
	for (int i = 0; i < count; i++) {
		size_t len = iov[i].iov_len;
		if (w->step != 0 && taken + len > w->step)
			len = w->step - taken;
		w->data.append(static_cast<const char *>(iov[i].iov_base), len);
		taken += len;
	}
	return static_cast<ssize_t>(taken);
}

void select_codes(const std::vector<int32_t> &wanted)
{
	reset_selection();
	reset_used_codes();
	for (int32_t c : wanted)
		add_code(c);
}

std::string filter(const std::string &input, size_t read_step = 0, size_t write_step = 0,
                   const std::string &after_end = "")
{
	reset_used_codes();
	string_reader r{input, read_step};
	r.after_end = after_end;
	string_writer w;
	w.step = write_step;
	input_source in{read_string, &r};
	output_sink out{write_string, &w};
	EXPECT_EQ(run_filter(in, out), FILTER_DONE);
	return w.data;
}

const std::string H = ";;;;;;;;;;;;;;;;;;;\n";	// a header-end line

// The first code that the filter's marks and the model's disagree on, or -1.
int32_t first_mark_not_the_models(const listing_model::model_result &expected)
{
	for (int32_t code = 0; code < CODE_TABLE_LIMIT; code++)
		if (code_flag(used_codes, code) != listing_model::used_in(expected, code))
			return code;
	return -1;
}

struct listing_case {
	const char *name;
	std::vector<int32_t> selected;
	std::string input;
	std::string output;
};

void PrintTo(const listing_case &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.name)); }

const std::vector<listing_case> listing_cases = {
	{"empty input", {5}, "", "\n"},
	{"no header end", {5}, "a\nminor=0x5\nb\n", "a\nminor=0x5\nb\n\n"},
	{"header end of 25 semicolons", {5},
	 "h\n;;;;;;;;;;;;;;;;;;;;;;;;;\ngap\nminor=0x5\nr\n",
	 "h\n;;;;;;;;;;;;;;;;;;;;;;;;;\n\nminor=0x5\nr\n"},
	{"text after the 19th semicolon", {5},
	 ";;;;;;;;;;;;;;;;;;;end\nminor=0x5\n", ";;;;;;;;;;;;;;;;;;;end\n\nminor=0x5\n"},
	{"18 semicolons do not end the header", {5},
	 ";;;;;;;;;;;;;;;;;;\nminor=0x5\n", ";;;;;;;;;;;;;;;;;;\nminor=0x5\n\n"},
	{"gap is never copied", {5}, H + ";;;;;;;;;;;;;;;;;;;\nh\nminor=0x5\nr\n",
	 H + "\nminor=0x5\nr\n"},
	{"record start inside the header", {5}, "minor=0x5\n" + H + "minor=0x6\nx\n",
	 "minor=0x5\n" + H + "\n"},
	{"header end inside a record is ordinary", {5, 6},
	 H + "minor=0x5\n" + H + "minor=0x7\n" + H + "minor=0x6\n" + H,
	 H + "\nminor=0x5\n" + H + "minor=0x6\n" + H},
	{"selection follows the last record start", {0x1f},
	 H + "minor=0x1f\na\nminor=0x20\nb\nminor=0x1f\nc\n",
	 H + "\nminor=0x1f\na\nminor=0x1f\nc\n"},
	{"not record starts", {0x1f},
	 H + "minor=0x1f\nminor=0X20\n minor=0x20\nMinor=0x20\nminor=0x\n",
	 H + "\nminor=0x1f\nminor=0X20\n minor=0x20\nMinor=0x20\n"},
	{"forms of one code", {0x1f},
	 H + "minor=0x1f data\nminor=0x0x1f\nminor=0x+1f\nminor=0x  1f\nminor=0x\t1F\n",
	 H + "\nminor=0x1f data\nminor=0x0x1f\nminor=0x+1f\nminor=0x  1f\nminor=0x\t1F\n"},
	{"forms of minus one", {-1},
	 H + "minor=0x-1\nminor=0x5\nminor=0xffffffff\nminor=0x123456789\n",
	 H + "\nminor=0x-1\nminor=0xffffffff\nminor=0x123456789\n"},
	{"codes either side of the bit tables' end", {0xffff, 0x10000},
	 H + "minor=0xfffe\nminor=0xffff\nminor=0x10000\nminor=0x10001\n",
	 H + "\nminor=0xffff\nminor=0x10000\n"},
	{"only one prefix", {0},
	 H + "minor=0x0x0x12\nminor=0x12\n", H + "\nminor=0x0x0x12\n"},
	{"codes that do not read", {0},
	 H + "minor=0x0\na\nminor=0xzz\nb\nminor=0x0xzz\nc\nminor=0x0x\nd\nminor=0x\ne\n"
	     "minor=0x0\nf\nminor=0x",
	 H + "\nminor=0x0\na\nminor=0x0\nf\n"},
	{"last header line without line end", {5}, "h\n;;;;;;;;;;;;;;;;;;;", "h\n;;;;;;;;;;;;;;;;;;;\n"},
	{"last record line without line end", {5}, H + "minor=0x5\nend", H + "\nminor=0x5\nend"},
	{"NUL and CR are ordinary bytes", {5},
	 std::string("h\0\r\n", 4) + H + std::string("minor=0x5\0\r\n\0\n", 14) +
	     std::string("minor=0x\0" "6\n", 11) + "z\n",
	 std::string("h\0\r\n", 4) + H + "\n" + std::string("minor=0x5\0\r\n\0\n", 14)},
};

class Listing : public testing::TestWithParam<listing_case> {};

TEST_P(Listing, WritesHeaderAndSelectedRecords)
{
	const listing_case &c = GetParam();
	select_codes(c.selected);
	EXPECT_EQ(filter(c.input), c.output);
	// The result never depends on how the input arrives or how the output
	// is taken.
	for (size_t step : {1, 2, 3, 7, 19, 64})
		EXPECT_EQ(filter(c.input, step, step % 5), c.output) << "read size " << step;
}

INSTANTIATE_TEST_SUITE_P(Table, Listing, testing::ValuesIn(listing_cases),
                         [](const auto &test) {
	                         std::string name = test.param.name;
	                         for (char &ch : name)
		                         if (!isalnum(static_cast<unsigned char>(ch)))
			                         ch = '_';
	                         return name;
                         });

// Without the answers, which codes that never repeat put to rest, the
// way of reading follows the share of texts in another form than the
// common one: the common form first while it is most of them, else every
// form the one way. The output is the model's either way.
TEST(CodeWays, FollowTheShareOfTextsInAnotherForm)
{
	struct way_case {
		const char *name;
		const char *forms[2];	// for even and odd records
		bool read_the_one_way;
	};
	const way_case cases[] = {
		{"all in the common form", {"minor=0x%x\n", "minor=0x%x\n"}, false},
		{"all signed", {"minor=0x-%x\n", "minor=0x+%x\n"}, true},
		{"all behind a blank", {"minor=0x %x\n", "minor=0x\t%x\n"}, true},
		{"every other one with a 0x", {"minor=0x%x\n", "minor=0x0x%x\n"}, true},
	};
	for (const way_case &c : cases) {
		std::string input = H;
		char line[40];
		for (uint32_t i = 0; i < 200000; i++) {
			snprintf(line, sizeof line, c.forms[i % 2], i);
			input += line;
		}
		select_codes({5, 0x1f});
		EXPECT_TRUE(filter(input, 64 * 1024) == listing_model::model(input, {5, 0x1f}).out) << c.name;
		EXPECT_EQ(records_read_by_way[ANY_FORM] > 0, c.read_the_one_way) << c.name;
		EXPECT_EQ(records_read_by_way[COMMON_FORM_FIRST] > records_read_by_way[ANY_FORM], !c.read_the_one_way)
		        << c.name;
	}
}

// In whole blocks, a way that does not pay is given up early in the
// block where it is tried, not at its end: the answers first, on the
// whole first block, where they are learnt, then the common form, on a
// trial of a few thousand records. Judged on whole blocks, the common
// form would read the second of sixteen, and the one way only 14 in 16;
// judged on a trial in the first block, the answers would be put to rest
// while they are still being learnt.
TEST(CodeWays, AreGivenUpEarlyInTheBlock)
{
	struct way_case {
		const char *form;
		uint32_t codes;	// how many distinct codes come by turns
		std::vector<code_way> kept;
	};
	const way_case cases[] = {
		{"minor=0x+%x\n", UINT32_MAX, {ANY_FORM}},
		{"minor=0x%x\n", UINT32_MAX, {COMMON_FORM_FIRST}},
		{"minor=0x%x\n", 1000, {SHORT_ANSWER_FIRST, WHOLE_KEY_ANSWER}},
	};
	for (const way_case &c : cases) {
		std::string input = H;
		char line[40];
		for (uint32_t i = 0; input.size() < 16 * READ_BLOCK_SIZE; i++) {
			snprintf(line, sizeof line, c.form, i % c.codes);
			input += line;
		}
		select_codes({5});
		EXPECT_TRUE(filter(input) == listing_model::model(input, {5}).out) << c.form;
		size_t all = 0, kept = 0;
		for (size_t records : records_read_by_way)
			all += records;
		for (code_way way : c.kept)
			kept += records_read_by_way[way];
		EXPECT_GT(kept, all * 9 / 10) << c.form << ", " << c.codes << " codes";
	}
}

bool used(int32_t code) { return code_flag(used_codes, code); }

TEST(UsedCodes, MarksEveryRecordAfterTheHeaderOnly)
{
	select_codes({1});
	filter("minor=0x7\n" + H + "minor=0x1\nminor=0x2\nminor=0xffff\nminor=0x10000\n"
	       "minor=0x-1\nminor=0xzz\n");
	EXPECT_TRUE(used(1));
	EXPECT_TRUE(used(2));	// not selected, still used
	EXPECT_TRUE(used(0xffff));
	EXPECT_FALSE(used(7));	// stood in the header
	EXPECT_FALSE(used(0));	// 0x10000 wraps nowhere
	int marked = 0;
	for (int c = 0; c < 65536; c++)
		marked += used(c);
	EXPECT_EQ(marked, 3);
}

// Answers about codes are kept within a run only: a second run with
// another selection, or after the marks were cleared, reads them afresh.
TEST(UsedCodes, EachRunAnswersAfresh)
{
	std::string input = H;
	for (int i = 0; i < 300; i++)
		input += i % 2 ? "minor=0x1f\n" : "minor=0x20\n";
	for (const std::vector<int32_t> &selected : std::vector<std::vector<int32_t>>{{0x1f}, {0x20}, {0x1f}}) {
		select_codes(selected);
		listing_model::model_result expected = listing_model::model(input, selected);
		EXPECT_TRUE(filter(input) == expected.out) << "selected " << selected[0];
		EXPECT_TRUE(used(0x1f) && used(0x20));
	}
}

// The forms of code text that the answers keep, the last two ending near
// the key's end: the common form, eight digits, a sign before eight
// digits, and blanks, a sign and a 0X before eight digits.
const char *const KEPT_FORMS[] = {"minor=0x%x\n", "minor=0x%08x\n", "minor=0x+%08x\n", "minor=0x \t+0X%08X\n"};

// For each kept form, a listing of `count` records whose i-th has code
// code_of(i), filtered in reads of each size: output and marks must be
// the plain model's.
template <typename CodeOf>
void check_each_kept_form(uint32_t count, CodeOf code_of, std::initializer_list<size_t> read_sizes)
{
	for (const char *form : KEPT_FORMS) {
		std::string input = H;
		for (uint32_t i = 0; i < count; i++) {
			char line[32];
			snprintf(line, sizeof line, form, code_of(i));
			input += line;
		}
		const std::vector<int32_t> selected = {0x1f, 5, 0xfff0, 9};
		select_codes(selected);
		listing_model::model_result expected = listing_model::model(input, selected);
		for (size_t step : read_sizes) {
			EXPECT_TRUE(filter(input, step) == expected.out) << form << ", read size " << step;
			EXPECT_EQ(first_mark_not_the_models(expected), -1) << form << ", read size " << step;
		}
	}
}

// More distinct code texts than the answers have slots, then a few again,
// in reads of a few sizes: the answers are dropped and taken up again.
TEST(UsedCodes, ManyDistinctCodesAgreeWithAPlainModel)
{
	check_each_kept_form(30000, [](uint32_t i) { return i < 20000 ? i * 7919 % 65536 : i % 12; },
	                     {0, 1, 13, 4093, 65536});
}

// The answers filled past their slots while they stay in use: one record
// in eight brings a text not met before, more than the answers have
// slots for, and the others repeat a few codes, the selected ones among
// them, which must still be answered right after others took their slots.
TEST(UsedCodes, AnswersFilledPastTheirSlotsStayRight)
{
	static const uint32_t hot[] = {0x1f, 5, 0xfff0, 9, 0x100, 0x200, 0x300};
	check_each_kept_form(160000, [](uint32_t i) { return i % 8 == 0 ? i / 8 * 7919 % 65536 : hot[i % 7]; },
	                     {0, 65536});
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(Pieces, LongLinesAreCutEvery511Bytes)
{
	select_codes({5});
	const std::string line600 = repeat('a', 600) + "\n";
	const std::string line511 = repeat('b', 511) + "\n";
	const std::string line510 = repeat('c', 510) + "\n";
	// Selected records keep long lines whole.
	EXPECT_EQ(filter(H + "minor=0x5\n" + line600 + line511 + line510),
	          H + "\nminor=0x5\n" + line600 + line511 + line510);
	// A long line in a dropped record is dropped whole...
	EXPECT_EQ(filter(H + "minor=0x6\n" + line600 + "minor=0x5\n"), H + "\nminor=0x5\n");
	// ...unless a later piece of it starts with the record-start prefix.
	const std::string hidden = repeat('d', 511) + "minor=0x5 tail\n";
	EXPECT_EQ(filter(H + "minor=0x6\n" + hidden + "x\n"), H + "\nminor=0x5 tail\nx\n");
	const std::string hidden2 = repeat('d', 1022) + "minor=0x6\n";
	EXPECT_EQ(filter(H + "minor=0x5\n" + hidden2 + "x\n"),
	          H + "\nminor=0x5\n" + repeat('d', 1022));
	// The piece that holds only the line end of a 511-byte line starts nothing.
	EXPECT_EQ(filter(H + "minor=0x6\n" + line511 + "minor=0x5\n"), H + "\nminor=0x5\n");
	// A header-end piece can hide at 511 bytes too; the empty line follows it.
	EXPECT_EQ(filter(repeat('h', 511) + H + "gap\nminor=0x5\n"),
	          repeat('h', 511) + H + "\nminor=0x5\n");
	// The number is read from its own piece only.
	EXPECT_EQ(filter(H + "minor=0x" + repeat(' ', 503) + "5\nminor=0x5\n"), H + "\nminor=0x5\n");
}

TEST(Pieces, PiecesAcrossReadBlocksBehaveAlike)
{
	select_codes({5});
	// Put a record start across the block boundary at every offset near it.
	for (size_t shift = 0; shift < 12; shift++) {
		std::string filler = repeat('f', 100) + "\n";
		std::string body;
		while (body.size() + filler.size() < READ_BLOCK_SIZE - shift)
			body += filler;
		body += repeat('g', READ_BLOCK_SIZE - shift - body.size() - 1) + "\n";
		std::string input = H + "minor=0x6\n" + body + "minor=0x5\nkept\nminor=0x7\ndrop\n";
		std::string expected = H + "\nminor=0x5\nkept\n";
		EXPECT_EQ(filter(input), expected) << shift;
		EXPECT_EQ(filter(input, READ_BLOCK_SIZE - 1), expected) << shift;
	}
}

// A single line of many megabytes without a line end, made as it is read.
struct long_line {
	size_t left;
};

ssize_t read_long_line(void *context, char *buf, size_t len)
{
	auto *l = static_cast<long_line *>(context);
	size_t n = len < l->left ? len : l->left;
	memset(buf, 'z', n);
	l->left -= n;
	return static_cast<ssize_t>(n);
}

struct byte_counts {
	size_t z = 0, other = 0;
	std::string tail;
};

ssize_t count_bytes(void *context, const struct iovec *iov, int count)
{
	auto *c = static_cast<byte_counts *>(context);
	size_t total = 0;
	for (int k = 0; k < count; k++) {
		const char *buf = static_cast<const char *>(iov[k].iov_base);
		size_t len = iov[k].iov_len;
		for (size_t i = 0; i < len; i++)
			buf[i] == 'z' ? c->z++ : c->other++;
		// The stream's last bytes, whatever pieces they came in.
		c->tail.append(buf + (len > 4 ? len - 4 : 0), len > 4 ? 4 : len);
		c->tail.erase(0, c->tail.size() > 4 ? c->tail.size() - 4 : 0);
		total += len;
	}
	return static_cast<ssize_t>(total);
}

TEST(Pieces, AHugeLineStreamsThroughTheHeader)
{
	select_codes({5});
	const size_t size = size_t{256} << 20;
	long_line l{size};
	byte_counts counts;
	input_source in{read_long_line, &l};
	output_sink out{count_bytes, &counts};
	ASSERT_EQ(run_filter(in, out), FILTER_DONE);
	EXPECT_EQ(counts.z, size);
	EXPECT_EQ(counts.other, 1u);	// the empty line's line end
	EXPECT_EQ(counts.tail, "zzz\n");
}

// Selected bytes that follow each other in the input go out as one
// piece, and small selected records far apart are gathered into one.
TEST(Output, SelectedBytesGoOutInFewLargePieces)
{
	select_codes({5});
	std::string together, apart, apart_selected;
	for (int i = 0; i < 2000; i++) {
		together += "minor=0x5\nsome data of the record\n";
		apart += "minor=0x5\nselected\nminor=0x6\nnot selected\n";
		apart_selected += "minor=0x5\nselected\n";
	}
	const struct {
		const char *name;
		std::string records, expected;
	} cases[] = {{"together", together, together}, {"apart", apart, apart_selected}};
	for (const auto &c : cases) {
		string_reader r{H + c.records, 0};
		string_writer w;
		input_source in{read_string, &r};
		output_sink out{write_string, &w};
		ASSERT_EQ(run_filter(in, out), FILTER_DONE) << c.name;
		EXPECT_EQ(w.data, H + "\n" + c.expected) << c.name;
		EXPECT_LE(w.calls, 4u) << c.name;	// header, empty line, then the records in one run
		EXPECT_LE(w.pieces, 4u) << c.name;
	}
}

ssize_t fail_read(void *, char *, size_t)
{
	errno = EISDIR;
	return -1;
}

ssize_t fail_write(void *, const struct iovec *, int)
{
	errno = ENOSPC;
	return -1;
}

ssize_t write_nothing(void *, const struct iovec *, int) { return 0; }

TEST(Output, FailuresAreReported)
{
	select_codes({5});
	string_reader r{H + "minor=0x5\n", 0};
	string_writer w;
	input_source good_in{read_string, &r};
	output_sink good_out{write_string, &w};
	input_source bad_in{fail_read, nullptr};
	EXPECT_EQ(run_filter(bad_in, good_out), FILTER_READ_FAILED);
	EXPECT_EQ(errno, EISDIR);
	EXPECT_EQ(w.data, "\n");	// nothing was read whole: an empty listing

	output_sink bad_out{fail_write, nullptr};
	EXPECT_EQ(run_filter(good_in, bad_out), FILTER_WRITE_FAILED);
	EXPECT_EQ(errno, ENOSPC);

	r.pos = 0;
	output_sink stuck_out{write_nothing, nullptr};
	EXPECT_EQ(run_filter(good_in, stuck_out), FILTER_WRITE_FAILED);
}

// Reads a string in steps (0: as much as asked) until `fail_at` bytes
// have been given; every read after that fails.
struct failing_reader {
	const std::string *data;
	size_t step;
	size_t fail_at;
	size_t pos = 0;
};

ssize_t read_until_failure(void *context, char *buf, size_t len)
{
	auto *r = static_cast<failing_reader *>(context);
	if (r->pos == r->fail_at) {
		errno = EIO;
		return -1;
	}
	size_t n = std::min(len, r->fail_at - r->pos);
	if (r->step != 0)
		n = std::min(n, r->step);
	memcpy(buf, r->data->data() + r->pos, n);
	r->pos += n;
	return static_cast<ssize_t>(n);
}

// What was read before the failure, up to the end of its last whole piece.
std::string whole_pieces(const std::string &read)
{
	std::string kept;
	for (const std::string &piece : listing_model::model_pieces(read))
		if (piece.back() == '\n' || piece.size() == PIECE_MAX)
			kept += piece;
	return kept;
}

// Records of codes 0 to 9 with lines long and short, and one line of 1500
// bytes that spans the first read block.
std::string listing_across_a_block(bool with_header)
{
	std::string s = with_header ? "first header line\n" + repeat('h', 700) + "\n" + H + "gap\n" : "";
	for (int i = 0; s.size() < READ_BLOCK_SIZE - 900; i++)
		s += "minor=0x" + std::to_string(i % 10) + " data\n" + repeat('r', 40 + i % 600) + "\nend\n";
	s += "minor=0x5\n" + repeat('L', 1500) + "\n";
	for (int i = 0; s.size() < READ_BLOCK_SIZE + 5000; i++)
		s += "minor=0x" + std::to_string(i % 10) + "\nline\n";
	return s;
}

TEST(ReadFailure, KeepsEveryPieceReadWhole)
{
	select_codes({5, 7});
	const std::string listing = listing_across_a_block(true);
	const std::string headerless = listing_across_a_block(false);
	const size_t header_end = listing.find(H), record = listing.find("minor=0x5 data");
	const size_t long_line = listing.find(repeat('L', 10));
	struct at {
		const std::string *input;
		size_t offset;
	};
	const std::vector<at> failures = {
		{&listing, 0},	// the first read
		{&listing, 7},	// inside the first header line
		{&listing, 18},	// right after it
		{&listing, 18 + PIECE_MAX},	// a long header line cut at a piece's end
		{&listing, 18 + PIECE_MAX + 3},
		{&listing, header_end + 10},	// inside the header-end line
		{&listing, header_end + H.size()},
		{&listing, record + 4},	// inside a record-start prefix
		{&listing, record + 15},	// right after the record-start line
		{&listing, record + 30},	// inside a record line
		{&listing, long_line + PIECE_MAX},	// a long line, at and near its piece ends
		{&listing, long_line + PIECE_MAX - 1},
		{&listing, long_line + 2 * PIECE_MAX + 1},
		{&listing, READ_BLOCK_SIZE},	// the read after a full block
		{&listing, READ_BLOCK_SIZE + 1},
		{&listing, READ_BLOCK_SIZE + 3000},
		{&listing, listing.size() - 1},
		{&listing, listing.size()},	// instead of the end of input
		{&headerless, 100},
		{&headerless, READ_BLOCK_SIZE},	// still in the header
		{&headerless, READ_BLOCK_SIZE + 2},
	};
	ASSERT_GT(long_line + 2 * PIECE_MAX, READ_BLOCK_SIZE - 200);
	for (const at &f : failures) {
		const std::string expected =
			listing_model::model(whole_pieces(f.input->substr(0, f.offset)), {5, 7}).out;
		for (size_t step : {0, 1000, 4093}) {
			reset_used_codes();
			failing_reader r{f.input, step, f.offset};
			string_writer w;
			input_source in{read_until_failure, &r};
			output_sink out{write_string, &w};
			EXPECT_EQ(run_filter(in, out), FILTER_READ_FAILED);
			EXPECT_EQ(errno, EIO);
			EXPECT_TRUE(w.data == expected) << "failed at " << f.offset << " of " << f.input->size()
			                                << ", read size " << step << ": " << w.data.size()
			                                << " bytes written, " << expected.size() << " expected";
		}
	}
}

// Gives one read per entry: an empty entry is an end of input, a missing
// one a failed read; then ends of input for ever.
struct scripted_reader {
	std::vector<std::optional<std::string>> reads;
	size_t next = 0;
};

ssize_t read_script(void *context, char *buf, size_t len)
{
	auto *r = static_cast<scripted_reader *>(context);
	if (r->next == r->reads.size())
		return 0;
	const std::optional<std::string> &step = r->reads[r->next++];
	if (!step) {
		errno = EIO;
		return -1;
	}
	EXPECT_LE(step->size(), len);
	memcpy(buf, step->data(), step->size());
	return static_cast<ssize_t>(step->size());
}

struct reread_case {
	const char *name;
	std::vector<std::optional<std::string>> reads;
	std::string terminal_out;	// from an input that can give more after an end
	filter_status status = FILTER_DONE;
};

TEST(EndOfInput, ATerminalIsReadAgainAfterTheHeader)
{
	select_codes({5});
	const std::string records = "minor=0x5\nfive\nminor=0x6\nsix\n";
	const std::vector<reread_case> cases = {
		{"header ended by the end", {"head\n", "", records}, "head\n\nminor=0x5\nfive\n"},
		{"end at once", {"", records}, "\nminor=0x5\nfive\n"},
		{"records begin a fresh line", {"head", "", "minor=0x5\n"}, "head\nminor=0x5\n"},
		{"and fresh pieces", {repeat('h', 600), "", "minor=0x5\nx\n"}, repeat('h', 600) + "\nminor=0x5\nx\n"},
		{"only once", {"head\n", "", "minor=0x5\n", "", "minor=0x5\nlater\n"}, "head\n\nminor=0x5\n"},
		{"not after a header-end line", {H + "minor=0x5\nfive\n", "", "minor=0x5\nlater\n"},
		 H + "\nminor=0x5\nfive\n"},
		{"not after a failed read", {"head\n", std::nullopt, "minor=0x5\n"}, "head\n\n", FILTER_READ_FAILED},
	};
	for (const reread_case &c : cases) {
		// Anything else reads nothing after the first end of input.
		std::string first_part;
		for (size_t i = 0; i < c.reads.size() && c.reads[i] && !c.reads[i]->empty(); i++)
			first_part += *c.reads[i];
		for (bool terminal : {true, false}) {
			scripted_reader r{c.reads};
			string_writer w;
			input_source in{read_script, &r, terminal};
			output_sink out{write_string, &w};
			EXPECT_EQ(run_filter(in, out), c.status) << c.name;
			EXPECT_EQ(w.data, terminal ? c.terminal_out : listing_model::model(first_part, {5}).out)
				<< c.name << (terminal ? ", terminal" : ", file");
		}
	}
}

// The hard shapes, each cut in reads of every size from 1 to its whole
// length, with every way of searching, against the plain model.
const std::vector<listing_shapes::shape> &hard_shapes()
{
	static const std::vector<listing_shapes::shape> shapes = listing_shapes::make_shapes();
	return shapes;
}

class HardShape : public testing::TestWithParam<size_t> {};

TEST_P(HardShape, AgreesWithAPlainModelInReadsOfEverySize)
{
	const scan_kind best = scan_level;
	const std::vector<int32_t> selected = {0x1f, 5, -1};
	const listing_shapes::shape &shape = hard_shapes()[GetParam()];
	select_codes(selected);
	listing_model::model_result expected = listing_model::model(shape.listing, selected);
	for (size_t step = 0; step <= shape.listing.size(); step++) {
		scan_level = static_cast<scan_kind>(std::min<int>(static_cast<int>(step % SCAN_KINDS), best));
		ASSERT_TRUE(filter(shape.listing, step, step % 7) == expected.out)
			<< shape.name << ", read size " << step << ", search " << scan_level;
		ASSERT_EQ(first_mark_not_the_models(expected), -1)
			<< shape.name << ", read size " << step;
	}
	scan_level = best;
}

INSTANTIATE_TEST_SUITE_P(Model, HardShape, testing::Range(size_t{0}, hard_shapes().size()),
                         [](const auto &test) {
	                         std::string name;
	                         bool up = true;
	                         for (const char *c = hard_shapes()[test.param].name; *c != '\0'; c++) {
		                         if (!isalnum(static_cast<unsigned char>(*c))) {
			                         up = true;
		                         } else {
			                         name += up ? static_cast<char>(toupper(static_cast<unsigned char>(*c))) : *c;
			                         up = false;
		                         }
	                         }
	                         return name;
                         });

// Tiny records of one code written in every form, each form twice so
// that the second time its answer may be asked, beside codes in other
// widths, above 0xffff and of many digits: every read size from 1 to the
// whole, against the plain model.
TEST(Model, EveryFormOfACodeAgreesWithAPlainModelInReadsOfEverySize)
{
	static const char *const forms[] = {
		"1f",        " 1f",          "\t1f",        "+1f",       "-ffffffe1",  "0X1f",     "0x1F",
		"1F",        "0000001f",     "0001f",       " \t-0XFFFFFFE1", "  +0x1f", "1f data", "-1f",
		"5",         "05",           "005",         "0005",      "10000",      "fffff",    "1234567a",
		"123456789", "0000000000000000000000001f",   "1f1f1f1f1f1f1f1f1f", " \n1f", "+ 1f", "0x",
	};
	std::string input = "trace\n" + H;
	for (int round = 0; round < 2; round++)
		for (const char *form : forms)
			input += std::string("minor=0x") + form + "\nbody " + form + "\n";
	for (const std::vector<int32_t> &selected :
	     std::vector<std::vector<int32_t>>{{0x1f}, {-0x1f, 5, 0x10000}, {-1, 0x1234567a}}) {
		select_codes(selected);
		const listing_model::model_result expected = listing_model::model(input, selected);
		for (size_t step = 0; step <= input.size(); step++) {
			ASSERT_TRUE(filter(input, step, step % 7) == expected.out) << "read size " << step;
			ASSERT_EQ(first_mark_not_the_models(expected), -1) << "read size " << step;
		}
	}
}

// A last record that the input ends in without a line end, its code's
// text 0 to 20 bytes long: only those bytes are its code, whatever the
// buffer holds after them. A record before it holds the same text
// followed by "a" and a line end, again and again, so that its answer is
// kept and the answers are asked; and those bytes lie after the input's
// end in the buffer: the reader leaves them after each read, and the
// input starts with them, which is what lies after the last piece once
// it is moved to the front of the buffer. A reader that looked past the
// end would read them, or find that answer. One digit more is all that a
// text of 13 bytes can have kept for it.
TEST(Model, ACodeAtTheEndOfTheInputReadsOnlyItsOwnBytes)
{
	std::vector<std::string> texts = {""};	// the prefix alone ends the input
	for (size_t len = 1; len <= 20; len++) {
		texts.push_back(std::string(1, '1').append(len - 1, '0'));
		texts.push_back(std::string(len - 1, '0').append(1, '1'));
		texts.push_back(std::string(len - 1, ' ').append(1, '1'));
	}
	for (const std::string &text : texts) {
		std::string input = "a\n" + H;
		const std::string more = "a\nbody\n";
		for (int i = 0; i < 16; i++)	// found again and again, the answers stay on
			input += "minor=0x" + text + more;
		input += "minor=0x" + text;
		const listing_model::model_number own = listing_model::model_read_number(text, 0, 16);
		const listing_model::model_number longer = listing_model::model_read_number(text + "a", 0, 16);
		std::vector<int32_t> selected;
		for (const listing_model::model_number &n : {own, longer})
			if (n.found)
				selected.push_back(n.value);
		select_codes(selected);
		const listing_model::model_result expected = listing_model::model(input, selected);
		for (size_t step : {size_t{0}, size_t{1}, size_t{3}, text.size() + 8, input.size() - 1}) {
			// The buffer holds, after the input's end, what followed the
			// same text before: a code read past the end reads as longer.
			ASSERT_TRUE(filter(input, step, 0, more) == expected.out)
			        << "text \"" << text << "\", read size " << step;
			ASSERT_EQ(first_mark_not_the_models(expected), -1) << "text \"" << text << "\", read size " << step;
		}
	}
}

// Each way of searching is taken in turn, up to the best this processor has.
// Random listings of a few megabytes, made of the shapes that matter:
// record starts in every form, header-end lines, lines around and far
// beyond 511 bytes with prefixes hidden at piece starts, NUL and CR.
TEST(Model, RandomListingsAgreeWithAPlainModel)
{
	const scan_kind best = scan_level;
	for (uint32_t seed = 1; seed <= 12; seed++) {
		scan_level = static_cast<scan_kind>(std::min<int>(static_cast<int>(seed % SCAN_KINDS), best));
		std::vector<int32_t> selected;
		for (int32_t c : {0x1f, 5, -1, 0x20, 0})
			if ((seed >> (c & 3)) & 1)
				selected.push_back(c);
		select_codes(selected);
		std::string input = (seed % 3 ? std::string("head\n") + H : std::string()) +
		                    listing_shapes::random_listing(seed, (size_t{1} << 20) * (1 + seed % 4));
		listing_model::model_result expected = listing_model::model(input, selected);
		size_t step = seed % 4 == 0 ? 0 : 1 + seed * 7919 % (READ_BLOCK_SIZE + 999);
		EXPECT_TRUE(filter(input, step, seed % 5 ? 0 : 4093) == expected.out) << "seed " << seed;
		EXPECT_EQ(first_mark_not_the_models(expected), -1) << "seed " << seed;
	}
	scan_level = best;
}

} // namespace
