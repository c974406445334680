// The unused-code report over used-code sets at the extremes: every width
// of code, the last codes of the table, none left, and codes that never
// show. Each run goes through the whole program in this process and must
// equal the plain model on both streams and in its status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "program_model.h"
#include "run_in_process.h"

namespace {

// Turns sets of used minor codes into listings and checks which codes the report calls unused.
// Each row's listing goes first to the model, whose standard error must match the hand-worked line
// where there is one, and then to the real entry point, once per seed. The runs must follow one
// another, since they share one error writer and one buffer of captured errors.
const std::string H = ";;;;;;;;;;;;;;;;;;;\n";
constexpr int64_t LAST = 0xffff;

// Both ends are included and `step` must be positive, or the loop would not end. From 2 to 0xffff
// by 2 the last code is 0xfffe.
std::vector<int64_t> codes_from(int64_t first, int64_t last, int64_t step = 1)
{
	std::vector<int64_t> v;
	for (int64_t c = first; c <= last; c += step)
		v.push_back(c);
	return v;
}

// Every code 1..0xffff but `left_out` of them, taken at random, and the
// rest shuffled, some twice.
std::vector<int64_t> dense_codes(unsigned seed, int left_out)
{
	std::mt19937 random(seed);
	std::vector<int64_t> v = codes_from(1, LAST);
	std::shuffle(v.begin(), v.end(), random);
	// After the shuffle the tail is a random choice, so cutting it leaves out random codes: 65535
	// less 8 keeps 65527.
	v.resize(v.size() - static_cast<size_t>(left_out));
	// Repeats are drawn from the codes kept, so none of those left out comes back.
	for (int i = 0; i < 100; i++)
		v.push_back(v[random() % v.size()]);
	return v;
}

// Each code of 1..0xffff with the given chance in a thousand.
std::vector<int64_t> sparse_gaps(unsigned seed, unsigned per_mille)
{
	std::mt19937 random(seed);
	std::vector<int64_t> v;
	// One draw per code, kept or not; a chance of 999 leaves out about 65 codes.
	for (int64_t c = 1; c <= LAST; c++)
		if (random() % 1000 < per_mille)
			v.push_back(c);
	return v;
}

std::string listing_of(const std::vector<int64_t> &codes)
{
	std::string s = "a header line\n" + H;
	// Room for 16 hex digits after a minus sign: 31 characters and the NUL.
	char line[32];
	for (int64_t c : codes) {
		// %llx knows no sign, so the minus is written by hand before the magnitude: -8 becomes
		// 0x-8.
		if (c < 0)
			snprintf(line, sizeof line, "minor=0x-%llx\nline\n", static_cast<unsigned long long>(-c));
		else
			snprintf(line, sizeof line, "minor=0x%llx\nline\n", static_cast<unsigned long long>(c));
		s += line;
	}
	return s;
}

struct report_case {
	const char *name;
	std::vector<std::string> args;
	std::vector<int64_t> used;
	// Compared with all of standard error, so any other message would have to be in it too.
	const char *known;	// the line worked out by hand, or null
};

void PrintTo(const report_case &c, std::ostream *os) { *os << c.name; }

// Every row must select a code, or the run ends before the listing is read: "q1" asks for the
// report and selects 1.
const std::vector<report_case> report_cases = {
	{"empty listing", {"q1"}, {}, "A few unused minor codes are 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8\n"},
	{"one digit used", {"q1"}, codes_from(1, 0xf),
	 "A few unused minor codes are 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17\n"},
	{"up to 0x10 used", {"Q", "5"}, codes_from(1, 0x10),
	 "A few unused minor codes are 0x11 0x12 0x13 0x14 0x15 0x16 0x17 0x18\n"},
	{"two digits used", {"q1"}, codes_from(1, 0xff),
	 "A few unused minor codes are 0x100 0x101 0x102 0x103 0x104 0x105 0x106 0x107\n"},
	{"three digits used", {"x1-ff,q"}, codes_from(1, 0xfff),
	 "A few unused minor codes are 0x1000 0x1001 0x1002 0x1003 0x1004 0x1005 0x1006 0x1007\n"},
	{"last eight left", {"q1"}, codes_from(1, 0xfff7),
	 "A few unused minor codes are 0xfff8 0xfff9 0xfffa 0xfffb 0xfffc 0xfffd 0xfffe 0xffff\n"},
	{"last one left", {"q1"}, codes_from(1, 0xfffe), "A few unused minor codes are 0xffff\n"},
	{"every code used", {"q1"}, codes_from(1, LAST), "A few unused minor codes are\n"},
	{"every code used backwards", {"q1"}, [] {
		 std::vector<int64_t> v = codes_from(0, LAST);
		 std::reverse(v.begin(), v.end());
		 return v;
	 }(), "A few unused minor codes are\n"},
	{"odd codes used", {"q1"}, codes_from(1, LAST, 2),
	 "A few unused minor codes are 0x2 0x4 0x6 0x8 0xa 0xc 0xe 0x10\n"},
	{"even codes used", {"q1"}, codes_from(2, LAST, 2),
	 "A few unused minor codes are 0x1 0x3 0x5 0x7 0x9 0xb 0xd 0xf\n"},
	{"wide codes every other", {"q1"}, [] {
		 std::vector<int64_t> v = codes_from(1, 0xfff0);
		 // Leaves only the even codes 0xfff2 to 0xfffe, seven in all, so the report ends short of
		 // eight.
		 for (int64_t c = 0xfff1; c <= LAST; c += 2)
			 v.push_back(c);
		 return v;
	 }(), "A few unused minor codes are 0xfff2 0xfff4 0xfff6 0xfff8 0xfffa 0xfffc 0xfffe\n"},
	{"code 0 and codes beyond never show", {"q1"},
	 {0, 0x10000, 0x10001, 0x7fffffff, -1, -2, -0x80000000LL},
	 "A few unused minor codes are 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8\n"},
	{"codes beyond the table around 1..0xfff7", {"q", "-1"}, [] {
		 std::vector<int64_t> v = codes_from(1, 0xfff7);
		 // The low 16 bits of 0x1fff8 and of -8 are 0xfff8; a code cut to that width would wrongly
		 // drop 0xfff8 from the report.
		 for (int64_t c : {0x10000LL, 0x1fff8LL, 0xfff80000LL, -8LL, -0xfff8LL})
			 v.push_back(c);
		 return v;
	 }(), "A few unused minor codes are 0xfff8 0xfff9 0xfffa 0xfffb 0xfffc 0xfffd 0xfffe 0xffff\n"},
	{"dense, eight left out", {"q1"}, dense_codes(1, 8), nullptr},
	{"dense, three left out", {"q1"}, dense_codes(2, 3), nullptr},
	{"dense, twenty left out", {"q7,x10-2f"}, dense_codes(3, 20), nullptr},
	{"nearly all, one in a thousand missing", {"q1"}, sparse_gaps(4, 999), nullptr},
	{"nine in ten used", {"q1"}, sparse_gaps(5, 900), nullptr},
	{"no q, no report", {"1"}, codes_from(1, 0xfff), ""},
};

class Report : public testing::TestWithParam<report_case> {};

TEST_P(Report, EqualsThePlainModel)
{
	const report_case &c = GetParam();
	std::string listing = listing_of(c.used);
	program_model::program_result expected = program_model::model_run(c.args, listing);
	if (c.known != nullptr) {
		// The model itself must give the line worked out by hand.
		ASSERT_EQ(expected.err, c.known);
	}
	// Seed 0 moves everything whole; 0x2545 varies the reads and takes at most 441 bytes a write.
	for (uint32_t seed : {0u, 0x2545u}) {
		program_model::program_result got = in_process::run(c.args, listing, seed);
		EXPECT_EQ(got.err, expected.err) << "seed " << seed;
		EXPECT_EQ(got.out, expected.out) << "seed " << seed;
		EXPECT_EQ(got.status, expected.status) << "seed " << seed;
		EXPECT_EQ(got.input_read, expected.input_read) << "seed " << seed;
	}
}

INSTANTIATE_TEST_SUITE_P(UsedSets, Report, testing::ValuesIn(report_cases), [](const auto &test) {
	// Test names may hold no spaces or commas and must stay distinct after the change: "dense,
	// eight left out" becomes dense__eight_left_out.
	std::string name = test.param.name;
	for (char &ch : name)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return name;
});

} // namespace
