// Faults of the environment and hostile command lines: each must end the
// run promptly, with the right message and status, in little memory.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "listing_model.h"
#include "run_program.h"

namespace {

const std::string WRITE_FULL = "kvtsel: error writing standard output: No space left on device\n";
const std::string WRITE_CLOSED = "kvtsel: error writing standard output: Bad file descriptor\n";
const std::string REFUSED = "too many minor codes, only 1000 are kept\n";
const std::string LISTING = H + "minor=0x5\nfive\n";
const size_t TWO_GIB = size_t{2} << 30;

std::string big_listing()
{
	return H + "minor=0x5\n" + std::string(8 << 20, 'a') + "\n";
}

// Records with the codes INT32_MIN + 999 and + 1000: only the first fits
// in a table filled from INT32_MIN up.
const std::string EDGE_OF_CAP = H + "minor=0x800003e7\nkept\nminor=0x800003e8\ndropped\n";

std::vector<std::string> many(size_t n, const std::string &p) { return std::vector<std::string>(n, p); }

struct fault_case {
	const char *name;
	std::vector<std::string> args;
	std::string input;
	run_options options;
	std::optional<std::string> out;	// exact output, where it can be seen
	std::string err;
	int status;
	double max_seconds = 5;
	std::optional<long> in_read = std::nullopt;	// how much of a file input is read
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const std::vector<fault_case> fault_cases = {
	// A full or closed output keeps nothing to look at; the banner already
	// fails there, so not a byte of the listing may be read.
	{"stdout_full", {"5"}, LISTING, {in_kind::file, out_kind::full}, std::nullopt, WRITE_FULL, 2, 5, 0},
	{"stdout_full_usage", {}, "", {in_kind::endless_pipe, out_kind::full}, std::nullopt, WRITE_FULL, 2},
	{"stdout_full_mid_stream_no_report", {"5q"}, big_listing(), {in_kind::file, out_kind::full},
	 std::nullopt, WRITE_FULL, 2, 5, 0},
	{"stdout_closed", {"5"}, LISTING, {in_kind::file, out_kind::closed}, std::nullopt, WRITE_CLOSED, 2,
	 5, 0},
	{"stdout_closed_usage", {}, "", {in_kind::endless_pipe, out_kind::closed}, std::nullopt,
	 WRITE_CLOSED, 2},
	{"stdin_directory", {"5", "q"}, "", {in_kind::directory}, BANNER + "\n",
	 "kvtsel: error reading standard input: Is a directory\n", 2},
	{"reader_gone_before_start", {"5"}, LISTING, {in_kind::file, out_kind::broken_pipe},
	 std::nullopt, "", 128 + SIGPIPE},
	{"reader_closes_early", {"5"}, big_listing(), {in_kind::file, out_kind::early_close, 0, 1000},
	 std::nullopt, "", 128 + SIGPIPE, 2},
	{"endless_stdin_usage", {}, "", {in_kind::endless_pipe}, BANNER, USAGE, 1, 2},
	{"endless_stdin_no_codes", {"q", "x"}, "", {in_kind::endless_pipe}, BANNER,
	 "no minor codes specified.\n", 1, 2},
	{"whole_32_bit_ranges", {"-2147483648-2147483647", "x80000000-7fffffff", "0-2147483647"},
	 EDGE_OF_CAP, {}, BANNER + H + "\n", REFUSED, 0, 1},
	{"whole_range_keeps_the_first_1000", {"-2147483648-2147483647"}, EDGE_OF_CAP, {},
	 BANNER + H + "\nminor=0x800003e7\nkept\n", REFUSED, 0, 1},
	{"twenty_thousand_parameters", many(20000, "-2147483648-2147483647"), EDGE_OF_CAP, {},
	 BANNER + H + "\nminor=0x800003e7\nkept\n", REFUSED, 0, 1},
	{"twenty_thousand_codes", many(20000, "5"), LISTING, {}, BANNER + LISTING.substr(0, 20) + "\n" +
	 LISTING.substr(20), "", 0, 1},
	{"parameter_of_120_kb_digits", {std::string(120000, '1')}, H + "minor=0x7fffffff\nmax\n", {},
	 BANNER + H + "\nminor=0x7fffffff\nmax\n", "", 0, 1},
	{"parameter_of_120_kb_ranges", {[] {
		 std::string p;
		 while (p.size() < 120000)
			 p += "1-3,-4--2 ";
		 return p;
	 }()},
	 H + "minor=0x2\ntwo\n", {}, BANNER + H + "\nminor=0x2\ntwo\n", "", 0, 1},
	{"parameter_of_120_kb_codes", {[] {
		 std::string p;
		 for (int code = 0; p.size() < 120000; code++)
			 p += std::to_string(code) + ",";
		 return p;
	 }()},
	 H + "minor=0x3e7\nkept\nminor=0x3e8\ndropped\n", {}, BANNER + H + "\nminor=0x3e7\nkept\n", REFUSED, 0, 1},
	{"parameter_of_120_kb_letters", {std::string(60000, 'x') + "z" + std::string(60000, 'q')},
	 "", {}, BANNER, "Unable to scan z\nno minor codes specified.\n", 1, 1},
};

class Fault : public testing::TestWithParam<fault_case> {};

TEST_P(Fault, EndsPromptlyWithItsMessage)
{
	const fault_case &c = GetParam();
	outcome o = run(c.args, c.input, c.options);
	if (c.out) {
		ASSERT_TRUE(o.out_seen) << "this output cannot be looked at";
		EXPECT_EQ(o.out, *c.out);
	}
	if (c.in_read) {
		EXPECT_EQ(o.in_read, *c.in_read);
	}
	EXPECT_EQ(o.err, c.err);
	EXPECT_EQ(o.status, c.status);
	EXPECT_LT(o.seconds, c.max_seconds);
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, testing::ValuesIn(fault_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// Output that fails part way, with the signals that would otherwise end
// kvtsel ignored: every byte before the failure is written, then the
// message, status 2, no report, and the rest of the listing is not read.
struct write_failure_case {
	const char *name;
	std::vector<std::string> args;
	std::string listing;
	size_t limit;	// the file's size limit, or how much the pipe's reader takes
	bool to_pipe = false;
};

void PrintTo(const write_failure_case &c, std::ostream *os) { *os << c.name; }

const size_t EIGHT_MIB = 8 << 20;

std::string long_header()
{
	std::string s;
	while (s.size() < EIGHT_MIB)
		s += "a header line, one of many\n";
	return s + H + "minor=0x5\nfive\n";
}

std::string long_record()
{
	std::string s = "head\n" + H + "minor=0x5\n";
	while (s.size() < EIGHT_MIB)
		s += "a line of the selected record\n";
	return s + "minor=0x6\nsix\n";
}

const std::vector<write_failure_case> write_failure_cases = {
	// Standard error is a file too: the limit leaves room for the message.
	{"banner", {"5"}, LISTING, 60},
	{"header", {"5"}, long_header(), 100000},
	{"selected_record", {"5"}, long_record(), 100000},
	// The output's last byte fails; the report would come after it.
	{"before_the_report", {"5q"}, LISTING, BANNER.size() + LISTING.size() + 1 - 1},
	{"pipe_closed_after_64_kib", {"5"}, long_record(), 65536, true},
};

class WriteFailure : public testing::TestWithParam<write_failure_case> {};

TEST_P(WriteFailure, StopsWithTheMessage)
{
	const write_failure_case &c = GetParam();
	run_options o;
	o.signals_ignored = true;
	if (c.to_pipe) {
		o.out = out_kind::early_close;
		o.read_limit = c.limit;
	} else {
		o.file_size_limit = c.limit;
	}
	outcome r = run(c.args, c.listing, o);
	const std::string reason = c.to_pipe ? "Broken pipe" : "File too large";
	EXPECT_EQ(r.err, "kvtsel: error writing standard output: " + reason + "\n");
	EXPECT_EQ(r.status, 2);
	if (!c.to_pipe) {
		std::string all = BANNER + listing_model::model(c.listing, {5}).out;
		ASSERT_LT(c.limit, all.size());
		EXPECT_EQ(r.out, all.substr(0, c.limit));
	}
	// Reading stops with the output: a block or two, not the listing.
	if (c.listing.size() > EIGHT_MIB) {
		EXPECT_GE(r.in_read, 0);
		EXPECT_LT(r.in_read, 2 << 20);
	}
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFailure, testing::ValuesIn(write_failure_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(Memory, AHugeLineWithoutLineEndStreams)
{
	run_options o{in_kind::long_line, out_kind::counted, TWO_GIB, 0, 120000};
	outcome r = run({"5"}, "", o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER);
	EXPECT_EQ(r.out_bytes, BANNER.size() + TWO_GIB + 1);
	size_t banner_not_a = 0;
	for (char ch : BANNER)
		banner_not_a += ch != 'a';
	EXPECT_EQ(r.out_not_a, banner_not_a + 1);	// and the empty line
	EXPECT_GT(r.peak_kb, 0);
	EXPECT_LT(r.peak_kb, 8 * 1024);
}

} // namespace
