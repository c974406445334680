// Runs the built program on small listings and checks, byte for byte, what
// it writes on both streams and the status it ends with.
#include <gtest/gtest.h>

#include "run_program.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One run of the program and what it must give. The name also becomes part of the test's name, so
// two rows must still differ once their punctuation and blanks are replaced by underscores.
struct run_case {
	const char *name;
	std::vector<std::string> args;
	std::string input;
	std::string out;	// after the banner
	std::string err;
	int status;
};

// googletest calls this to show a row in its messages; without it, the struct would be printed as
// raw bytes.
void PrintTo(const run_case &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.name)); }

// A listing whose records use every code from 1 to last.
std::string every_code_listing(int last = 65535)
{
	std::string s = H;
	// The widest %x of an int is eight digits: 8 characters of prefix, 8 digits, the line end and
	// the NUL make 18 bytes.
	char line[32];
	// Starts at 1 because the report does too: with no records at all, its first code is 0x1.
	for (int c = 1; c <= last; c++) {
		snprintf(line, sizeof line, "minor=0x%x\n", c);
		s += line;
	}
	return s;
}

// The range x1f-22 takes in 0x21 but not 0x23, so one record is dropped between two that are kept.
// The gap line belongs to no record and must vanish, and the last line has no line end, which must
// not be added.
const std::string listing = "header line\n" + H + "gap\nminor=0x7\nseven\nminor=0x1f\nthirty-one\n"
                            "minor=0x23\nthirty-five\nminor=0x21 x\nthirty-three";

// The expected messages show that parameters are handled from last to first: zz is reported before
// abc, and 5 gets its place before the huge range fills the table. In the reports, a code counts
// as used when a record after H has it, selected or not: 5 is listed on empty input although it
// was selected, and the 0x1 ahead of H does not count. Strings holding NUL bytes need their length
// given, as the constructor would otherwise stop at the first one.
const std::vector<run_case> run_cases = {
	{"typical run", {"x1f-22", "7"}, listing,
	 "header line\n" + H + "\nminor=0x7\nseven\nminor=0x1f\nthirty-one\nminor=0x21 x\nthirty-three",
	 "", 0},
	{"empty input", {"5"}, "", "\n", "", 0},
	{"only q", {"q"}, listing, "", "no minor codes specified.\n", 1},
	{"only letters", {"x", "Q,X"}, listing, "", "no minor codes specified.\n", 1},
	{"later parameter reported first", {"abc", "7zz"}, "", "\n",
	 "Unable to scan zz\nUnable to scan abc\n", 0},
	{"remainder message has no line end", {"5-z"}, "", "",
	 "unable to scan remainder of parameter -zno minor codes specified.\n", 1},
	{"parameter echoed as data", {"%s%n%x", "5"}, "", "\n", "Unable to scan %s%n%\n", 0},
	{"blank and comma separate", {"1 2,3"}, H + "minor=0x3\nc\nminor=0x4\nd\n",
	 H + "\nminor=0x3\nc\n", "", 0},
	{"too many codes", {"-2147483648-2147483647", "5"}, H + "minor=0x5\nx\n", H + "\nminor=0x5\nx\n",
	 "too many minor codes, only 1000 are kept\n", 0},
	{"report", {"q5"}, H + "minor=0x1\nminor=0x2\nminor=0x5\nfive\n", H + "\nminor=0x5\nfive\n",
	 "A few unused minor codes are 0x3 0x4 0x6 0x7 0x8 0x9 0xa 0xb\n", 0},
	{"report on empty input", {"5", "q"}, "", "\n",
	 "A few unused minor codes are 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8\n", 0},
	{"report after messages", {"q", "9zz"}, "minor=0x1\n" + H + "minor=0x0\nminor=0x2\n",
	 "minor=0x1\n" + H + "\n", "Unable to scan zz\nA few unused minor codes are 0x1 0x3 0x4 0x5 0x6 0x7 0x8 0x9\n",
	 0},
	{"report with every code used", {"1q"}, every_code_listing(), H + "\nminor=0x1\n",
	 "A few unused minor codes are\n", 0},
	// The widest lines the report can write; memcheck runs these too.
	{"report of two-digit codes", {"q1"}, every_code_listing(0xf), H + "\nminor=0x1\n",
	 "A few unused minor codes are 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17\n", 0},
	{"report of the widest codes", {"q1"}, every_code_listing(0xfff7), H + "\nminor=0x1\n",
	 "A few unused minor codes are 0xfff8 0xfff9 0xfffa 0xfffb 0xfffc 0xfffd 0xfffe 0xffff\n", 0},
	{"report ignores codes beyond the table", {"q1"},
	 H + "minor=0x-3\nminor=0x10001\nminor=0x3\nminor=0x1\n", H + "\nminor=0x1\n",
	 "A few unused minor codes are 0x2 0x4 0x5 0x6 0x7 0x8 0x9 0xa\n", 0},
	{"NUL bytes pass through", {"x-1"}, std::string("a\0b\n", 4) + H + std::string("minor=0x-1\0\n\0", 13),
	 std::string("a\0b\n", 4) + H + "\n" + std::string("minor=0x-1\0\n\0", 13), "", 0},
};

class Run : public testing::TestWithParam<run_case> {};

TEST_P(Run, WritesExactlyWhatIsExpected)
{
	const run_case &c = GetParam();
	outcome o = run(c.args, c.input);
	// The banner is expected in every row, even where the run ends with status 1.
	EXPECT_EQ(o.out, BANNER + c.out);
	EXPECT_EQ(o.err, c.err);
	EXPECT_EQ(o.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Run, testing::ValuesIn(run_cases), [](const auto &test) {
	std::string name = test.param.name;
	// Test names may hold only letters, digits and underscores, so "report of two-digit codes"
	// becomes report_of_two_digit_codes.
	for (char &ch : name)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return name;
});

TEST(InfoRequests, AnswerOnStandardOutputWithoutReading)
{
	// The version the build was configured with and LICENSE's copyright
	// line, not copies of them.
	outcome o = run({"5", "--version", "--help"}, "", {in_kind::endless_pipe});
	// The first request wins: --help after it adds nothing, and the code 5 is not acted on.
	EXPECT_EQ(o.out, "kvtsel " KVTSEL_VERSION "\n" KVTSEL_COPYRIGHT "\n"
	                 "License ISC: the ISC licence <https://www.isc.org/licenses/>\n"
	                 "This is free software: you are free to change and redistribute it.\n"
	                 "There is NO WARRANTY, to the extent permitted by law.\n");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	// Usage first, as other tools have it; the manual pointer last; every
	// line fits a terminal.
	o = run({"--help"}, "", {in_kind::endless_pipe});
	EXPECT_TRUE(o.out.starts_with("Usage: kvtsel CODES... < LISTING > SELECTED\n")) << o.out;
	EXPECT_TRUE(o.out.ends_with("\nSee kvtsel(1) for the listing format and every message.\n")) << o.out;
	EXPECT_NE(o.out.find("\nExit status: 0 "), std::string::npos) << o.out;
	// Measures each line without its line end. Text after the last line end would go unmeasured,
	// but the ends_with check above rules that out.
	for (size_t start = 0, end; (end = o.out.find('\n', start)) != std::string::npos; start = end + 1)
		EXPECT_LE(end - start, 79u) << o.out.substr(start, end - start);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	// Only the exact words are requests; anything else is parsed as codes.
	o = run({"--5", "--helpx", "-help"}, "");
	EXPECT_EQ(o.out, BANNER);
	// Last parameter first again; the x of --helpx is missing from its message.
	EXPECT_EQ(o.err, "Unable to scan -help\nUnable to scan --help\nUnable to scan --5\n"
	                 "no minor codes specified.\n");
	EXPECT_EQ(o.status, 1);

	// Output that cannot be written must turn a request's status 0 into 2, which stays distinct
	// from the 1 for missing codes.
	for (const char *request : {"--help", "--version"}) {
		o = run({request}, "", {in_kind::file, out_kind::full});
		EXPECT_EQ(o.err, "kvtsel: error writing standard output: No space left on device\n");
		EXPECT_EQ(o.status, 2);
	}
}

} // namespace
