// The end of every run: standard output is closed once, whichever way
// the run ends, and a close that fails counts as a failed write.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "run_in_process.h"
#include "run_program.h"

namespace {

const std::string LISTING = H + "minor=0x5\nfive\n";
const std::string SELECTED = BANNER + H + "\nminor=0x5\nfive\n";
const std::string CLOSE_FAILED = "kvtsel: error writing standard output: Input/output error\n";
const std::string REPORT = "A few unused minor codes are 0x1 0x2 0x3 0x4 0x6 0x7 0x8 0x9\n";

struct end_case {
	const char *name;
	std::vector<std::string> args;
	std::optional<std::string> out;	// not looked at where other tests check it
	std::string err;	// when the close succeeds; a failed one adds its message
	int status;	// when the close succeeds; a failed one gives 2
	bool report_dropped = false;	// a failed close leaves the report out
};

void PrintTo(const end_case &c, std::ostream *os) { *os << c.name; }

const std::vector<end_case> end_cases = {
	{"filtered", {"5"}, SELECTED, "", 0},
	{"with_report", {"5q"}, SELECTED, REPORT, 0, true},
	{"usage", {}, BANNER, USAGE, 1},
	{"no_codes", {"q"}, BANNER, "no minor codes specified.\n", 1},
	{"version", {"--version"}, std::nullopt, "", 0},
};

class RunEnd : public testing::TestWithParam<end_case> {};

TEST_P(RunEnd, ClosesOutputOnceAndReportsAFailedClose)
{
	const end_case &c = GetParam();
	int closes = 0;
	program_model::program_result ok = in_process::run(c.args, LISTING, 0, 0, &closes);
	EXPECT_EQ(closes, 1);
	if (c.out) {
		EXPECT_EQ(ok.out, *c.out);
	}
	EXPECT_EQ(ok.err, c.err);
	EXPECT_EQ(ok.status, c.status);

	closes = 0;
	program_model::program_result failed = in_process::run(c.args, LISTING, 0, EIO, &closes);
	EXPECT_EQ(closes, 1);
	EXPECT_EQ(failed.out, ok.out);
	EXPECT_EQ(failed.err, (c.report_dropped ? "" : c.err) + CLOSE_FAILED);
	EXPECT_EQ(failed.status, 2);
}

INSTANTIATE_TEST_SUITE_P(Table, RunEnd, testing::ValuesIn(end_cases),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
