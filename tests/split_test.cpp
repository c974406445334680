// A listing in a regular file is split between threads that filter its
// ranges at once: the output, the codes marked and where the stream is
// left must be what one thread reading it in order gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "listing/code.h"
#include "listing/filter.h"
#include "listing/format.h"
#include "listing_model.h"
#include "listing_shapes.h"
#include "selection/selection.h"

namespace {

// A listing in memory that can also be read at any place, as a regular
// file can: reads in order give at most `step` bytes, reads at a place
// at most `at_step`, as a file system may.
struct file_like {
	std::string data;
	size_t step, at_step;
	size_t pos = 0;
	uint64_t moved_to = UINT64_MAX;
	uint64_t fail_from = UINT64_MAX;	// a read at a place that reaches this byte fails
	uint64_t cut_to = UINT64_MAX;	// reads at a place see the file cut to this length
};

ssize_t read_in_order(void *context, char *buf, size_t len)
{
	auto *f = static_cast<file_like *>(context);
	size_t n = std::min({len, f->step, f->data.size() - f->pos});
	memcpy(buf, f->data.data() + f->pos, n);
	f->pos += n;
	return static_cast<ssize_t>(n);
}

ssize_t read_at_place(void *context, char *buf, size_t len, uint64_t at)
{
	auto *f = static_cast<file_like *>(context);
	const uint64_t size = std::min<uint64_t>(f->data.size(), f->cut_to);
	if (at >= size)
		return 0;
	size_t n = std::min<size_t>({len, f->at_step, static_cast<size_t>(size - at)});
	if (at + n > f->fail_from) {
		errno = EIO;
		return -1;
	}
	memcpy(buf, f->data.data() + at, n);
	return static_cast<ssize_t>(n);
}

uint64_t length_of(void *context) { return static_cast<file_like *>(context)->data.size(); }

bool move_to(void *context, uint64_t at)
{
	static_cast<file_like *>(context)->moved_to = at;
	return true;
}

ssize_t append_all(void *context, const struct iovec *iov, int count)
{
	auto *out = static_cast<std::string *>(context);
	size_t taken = 0;
	for (int i = 0; i < count; i++) {
		out->append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
		taken += iov[i].iov_len;
	}
	return static_cast<ssize_t>(taken);
}

struct split_result {
	filter_status status;
	std::string out;
	std::vector<uint8_t> used;
	uint64_t moved_to;
};

split_result run_split(file_like &f, const split_plan &plan, const std::vector<int32_t> &selected)
{
	reset_selection();
	reset_used_codes();
	for (int32_t c : selected)
		add_code(c);
	input_source in{read_in_order, &f};
	in.read_at = read_at_place;
	in.length = length_of;
	in.move_to = move_to;
	split_result r;
	const output_sink out{append_all, &r.out};
	const split_plan kept = filter_split;
	filter_split = plan;
	r.status = run_filter(in, out);
	filter_split = kept;
	r.used.assign(used_codes, used_codes + CODE_TABLE_BYTES);
	r.moved_to = f.moved_to;
	return r;
}

// Whether the stream was left at its end: moved there by a run that split,
// or read there by one that did not.
bool left_at_end(const file_like &f)
{
	return f.moved_to == UINT64_MAX ? f.pos == f.data.size() : f.moved_to == f.data.size();
}

std::vector<uint8_t> used_of(const listing_model::model_result &m) { return {m.used, m.used + 65536}; }

// Ranges of every size from one byte on, with lookaheads that make some
// ranges long and some not, split at every place the header may end.
TEST(Split, EveryShapeAtEveryRangeSize)
{
	const std::vector<int32_t> selected = {0x1f, 0x1c3};
	for (const auto &shape : listing_shapes::make_shapes()) {
		const listing_model::model_result want = listing_model::model(shape.listing, selected);
		for (size_t range : {1, 2, 7, 64, 500, 511, 512, 1200})
			for (size_t lookahead : {0, 1, 9, 600})
				for (size_t step : {97, 4096})
					for (unsigned workers : {2, 3}) {
						file_like f{shape.listing, step, 1 + range % 300};
						const split_result r = run_split(f, {workers, range, lookahead, 0}, selected);
						const std::string where = std::string(shape.name) + " range " + std::to_string(range) +
						                          " lookahead " + std::to_string(lookahead) + " step " +
						                          std::to_string(step) + " workers " + std::to_string(workers);
						ASSERT_EQ(r.status, FILTER_DONE) << where;
						ASSERT_EQ(r.out, want.out) << where;
						ASSERT_EQ(r.used, used_of(want)) << where;
						ASSERT_TRUE(left_at_end(f)) << where;
					}
	}
}

// Random listings, plans and selections.
TEST(Split, RandomListingsAgreeWithAPlainModel)
{
	std::mt19937 rng(17);
	for (int round = 0; round < 60; round++) {
		const std::string listing =
		        "head\n" + std::string(19, ';') + "\n" + listing_shapes::random_listing(rng(), 20000 + rng() % 200000);
		std::vector<int32_t> selected;
		for (int32_t c : {0x1f, 5, -1, 0x20, 0})
			if (rng() % 2)
				selected.push_back(c);
		const split_plan plan{2 + static_cast<unsigned>(rng() % 3), 1 + rng() % 6000, rng() % 3000, 0};
		file_like f{listing, 1 + rng() % 9000, 1 + rng() % 70000};
		const split_result r = run_split(f, plan, selected);
		const listing_model::model_result want = listing_model::model(listing, selected);
		const std::string where = "round " + std::to_string(round) + " range " + std::to_string(plan.range) +
		                          " lookahead " + std::to_string(plan.lookahead);
		ASSERT_EQ(r.status, FILTER_DONE) << where;
		ASSERT_TRUE(r.out == want.out) << where;
		ASSERT_EQ(r.used, used_of(want)) << where;
		ASSERT_TRUE(left_at_end(f)) << where;
	}
}

// The run splits where its first block ends, which may be inside a long
// line: the first range goes on with the line's cuts, where records start.
TEST(Split, InsideALongLineTheCutsGoOn)
{
	const std::string head = "h\n" + std::string(19, ';') + "\n";
	std::string line;
	for (size_t piece = 0; piece < 8; piece++) {
		std::string text = piece % 2 ? "minor=0x1f" : "minor=0x5";
		line += text + std::string(PIECE_MAX - text.size(), 'a');
	}
	const std::string listing = head + line + "\nminor=0x20\nend\n" + line + "\n";
	const std::vector<int32_t> selected = {0x1f, 0x20};
	const listing_model::model_result want = listing_model::model(listing, selected);
	for (size_t step = head.size() + 1; step < head.size() + 4 * PIECE_MAX; step += 97)
		for (size_t lookahead : {0, 5000}) {
			file_like f{listing, step, 300};
			const split_result r = run_split(f, {2, 700, lookahead, 0}, selected);
			ASSERT_EQ(r.status, FILTER_DONE) << step;
			ASSERT_TRUE(r.out == want.out) << "first block " << step << " lookahead " << lookahead;
			ASSERT_EQ(r.used, used_of(want)) << step;
		}
}

// At the extremes: a range and its lookahead that fill the read block to
// its last byte; and one range, a single line of record starts at every
// cut, that marks every code of the table first, and so notes as many
// first marks as there is room for.
TEST(Split, AtTheFullestBufferAndTable)
{
	const std::string head = "h\n" + std::string(19, ';') + "\n";
	std::string every_code;
	char text[16];
	for (int32_t c = 0; c < CODE_TABLE_LIMIT; c++) {
		snprintf(text, sizeof text, "minor=0x%x", static_cast<unsigned>(c));
		every_code += text + std::string(PIECE_MAX - strlen(text), 'p');
	}
	struct extreme {
		const char *name;
		std::string listing;
		split_plan plan;
	};
	const extreme cases[] = {
		{"a full read block", head + listing_shapes::random_listing(9, 3 * READ_BLOCK_SIZE),
		 {3, READ_BLOCK_SIZE - 1000, 1000, 0}},
		// Past the first block, where the run splits, so that every code is
		// marked first after it; one chunk further, the other of the two
		// threads has the long range.
		{"every code in one long range", head + std::string(2 * READ_BLOCK_SIZE, '\n') + every_code + "\n",
		 {2, 4096, 512, 0}},
		{"every code in one long range, a chunk on",
		 head + std::string(2 * READ_BLOCK_SIZE + 4096, '\n') + every_code + "\n", {2, 4096, 512, 0}},
	};
	const std::vector<int32_t> selected = {0x1f, 5, 0xffff};
	for (const extreme &e : cases) {
		const listing_model::model_result want = listing_model::model(e.listing, selected);
		file_like f{e.listing, 100000, READ_BLOCK_SIZE};
		const split_result r = run_split(f, e.plan, selected);
		ASSERT_EQ(r.status, FILTER_DONE) << e.name;
		ASSERT_TRUE(r.out == want.out) << e.name;
		ASSERT_EQ(r.used, used_of(want)) << e.name;
		ASSERT_TRUE(left_at_end(f)) << e.name;
	}
}

// A listing of many records of every kind, some long, for the ends below.
std::string varied_listing()
{
	std::string s = "trace\n" + std::string(19, ';') + "\n";
	for (size_t i = 0; s.size() < 60000; i++) {
		s += listing_shapes::start(i * 3 % 5) + "body " + std::to_string(i) + "\n";
		if (i % 7 == 0)
			s += std::string(300 + i % 900, 'a') + "\n";
	}
	return s;
}

// Whether out is what the model writes for the listing's first n bytes,
// for some piece start n up to most: what a run that ended there wrote.
// Past the header the output only grows with n: the piece starts whose
// output is as long as out are found by halving.
bool is_output_of_a_start(const std::string &listing, const std::vector<int32_t> &selected, const std::string &out,
                          size_t most)
{
	std::vector<size_t> starts = {0};
	for (const std::string &piece : listing_model::model_pieces(listing))
		if (starts.back() + piece.size() <= most)
			starts.push_back(starts.back() + piece.size());
	const auto output_of = [&](size_t n) { return listing_model::model(listing.substr(0, n), selected).out; };
	auto first = std::partition_point(starts.begin(), starts.end(),
	                                  [&](size_t n) { return output_of(n).size() < out.size(); });
	for (; first != starts.end(); ++first) {
		const std::string written = output_of(*first);
		if (written.size() != out.size())
			return false;
		if (written == out)
			return true;
	}
	return false;
}

// An input that ends early, in a range: a read that fails ends it after
// what was read whole before it, where the output is what a listing that
// ended there gives, with nothing of the ranges after it; a file cut
// short while it is read ends where it was cut, and is left there.
TEST(Split, AnInputThatEndsEarlyEndsInItsRange)
{
	const std::string listing = varied_listing();
	const std::vector<int32_t> selected = {0x1f, 0x20, 0x1c3};
	struct early_end {
		bool read_fails;	// else the file is cut
		size_t at;
	};
	for (const early_end &e : {early_end{true, 3000}, early_end{true, 20011}, early_end{true, listing.size() - 2},
	                           early_end{false, 2500}, early_end{false, 30001}, early_end{false, listing.size() - 1}})
		for (size_t lookahead : {0, 4000}) {
			file_like f{listing, 1000, 700};
			(e.read_fails ? f.fail_from : f.cut_to) = e.at;
			errno = 0;
			const split_result r = run_split(f, {3, 2048, lookahead, 0}, selected);
			const std::string where = std::string(e.read_fails ? "read fails at " : "cut at ") + std::to_string(e.at) +
			                          " lookahead " + std::to_string(lookahead);
			if (e.read_fails) {
				EXPECT_EQ(r.status, FILTER_READ_FAILED) << where;
				EXPECT_EQ(errno, EIO) << where;
				EXPECT_TRUE(is_output_of_a_start(listing, selected, r.out, e.at)) << where;
			} else {
				EXPECT_EQ(r.status, FILTER_DONE) << where;
				EXPECT_TRUE(r.out == listing_model::model(listing.substr(0, e.at), selected).out) << where;
				EXPECT_EQ(r.moved_to, e.at) << where;
			}
		}
}

// A file cut at one moment while the threads read it: the reads at the
// places `early` names see it whole, and every other read waits until
// those have been made, then sees it cut. So a range can be read before
// the cut although a range before it is read after.
struct cut_meanwhile {
	std::string data;
	uint64_t cut_at = 0;
	std::vector<uint64_t> early;	// places of reads made before the cut
	size_t pos = 0;
	uint64_t moved_to = UINT64_MAX;
	std::mutex lock;
	std::condition_variable cut;
	size_t early_done = 0;
};

ssize_t read_cut_in_order(void *context, char *buf, size_t len)
{
	auto *f = static_cast<cut_meanwhile *>(context);
	const size_t n = std::min({len, size_t{1000}, f->data.size() - f->pos});
	memcpy(buf, f->data.data() + f->pos, n);
	f->pos += n;
	return static_cast<ssize_t>(n);
}

ssize_t read_cut_at(void *context, char *buf, size_t len, uint64_t at)
{
	auto *f = static_cast<cut_meanwhile *>(context);
	std::unique_lock<std::mutex> hold(f->lock);
	const bool before_cut = std::find(f->early.begin(), f->early.end(), at) != f->early.end();
	if (!before_cut)
		f->cut.wait(hold, [&] { return f->early_done == f->early.size(); });
	const uint64_t size = before_cut ? f->data.size() : std::min<uint64_t>(f->data.size(), f->cut_at);
	const size_t n = at >= size ? 0 : std::min<size_t>(len, static_cast<size_t>(size - at));
	memcpy(buf, f->data.data() + at, n);
	if (before_cut && ++f->early_done == f->early.size())
		f->cut.notify_all();
	return static_cast<ssize_t>(n);
}

uint64_t cut_length(void *context) { return static_cast<cut_meanwhile *>(context)->data.size(); }

bool cut_move_to(void *context, uint64_t at)
{
	static_cast<cut_meanwhile *>(context)->moved_to = at;
	return true;
}

// A header that ends within the first read, of 1000 bytes, which ends
// with a line end: the run splits there.
std::string head_of_1000()
{
	std::string s = "head\n" + std::string(19, ';') + "\n";
	while (s.size() < 1000 - 20)
		s += "minor=0x5\nbody\n";
	return s + std::string(1000 - 1 - s.size(), 'h') + "\n";
}

// Where the file is cut while it is read, the output, the codes marked and
// where the stream is left are those of the file cut to that length, read
// in order: a range read before the cut, past it, is neither written nor
// marked; a long range whose line the cut shortens ends the run, although
// the range after it was read whole; a range read short, at the cut,
// decides that before the range after it may write.
TEST(Split, AFileCutWhileTheThreadsReadItIsReadAsCut)
{
	const size_t R = 2048, L = 256, FROM = 1000;
	std::string after_a_long_line = head_of_1000();
	while (after_a_long_line.size() < FROM + R + 10)
		after_a_long_line += "minor=0x5\nbody\n";
	after_a_long_line += "minor=0x5 " + std::string(R + R / 2, 'L') + "\n";	// from chunk 1 past chunk 2
	while (after_a_long_line.size() < FROM + 6 * R)
		after_a_long_line += "minor=0x77\nafter the long line\n";
	std::string late_codes = head_of_1000();
	while (late_codes.size() < FROM + 3 * R)
		late_codes += "minor=0x5\nbody\n";
	while (late_codes.size() < FROM + 6 * R)
		late_codes += "minor=0x77\nlate\n";
	struct cut_case {
		const char *name;
		const std::string &listing;
		uint64_t cut_at;
		std::vector<uint64_t> early;
	};
	const cut_case cases[] = {
		{"range 3 read before the cut in chunk 1", late_codes, FROM + R + 100, {FROM - 1 + 3 * R}},
		{"the long line of range 1 cut, range 2 read whole", after_a_long_line, FROM + 2 * R + L + 100,
		 {FROM - 1 + R, FROM - 1 + 2 * R}},
		{"cut in chunk 0, before the run", late_codes, FROM + R - 10, {}},
	};
	const std::vector<int32_t> selected = {5};
	for (const cut_case &c : cases) {
		const listing_model::model_result want = listing_model::model(c.listing.substr(0, c.cut_at), selected);
		ASSERT_FALSE(listing_model::used_in(want, 0x77)) << c.name;
		for (int round = 0; round < 200; round++) {
			reset_selection();
			reset_used_codes();
			add_code(5);
			cut_meanwhile f;
			f.data = c.listing;
			f.cut_at = c.cut_at;
			f.early = c.early;
			input_source in{read_cut_in_order, &f};
			in.read_at = read_cut_at;
			in.length = cut_length;
			in.move_to = cut_move_to;
			std::string out;
			const output_sink sink{append_all, &out};
			const split_plan kept = filter_split;
			filter_split = {4, R, L, 0};
			const filter_status status = run_filter(in, sink);
			filter_split = kept;
			ASSERT_EQ(status, FILTER_DONE) << c.name;
			ASSERT_TRUE(out == want.out) << c.name << ": " << out.size() << " bytes, not " << want.out.size();
			ASSERT_TRUE(std::equal(want.used, want.used + 65536, used_codes)) << c.name;
			ASSERT_EQ(f.moved_to, c.cut_at) << c.name << ", round " << round;
		}
	}
}

// A read that fails leaves the stream after the last range written, where
// one read in order would have stopped.
TEST(Split, AFailedReadLeavesTheStreamAfterWhatWasWritten)
{
	const std::string listing = varied_listing();
	const std::vector<int32_t> selected = {0x1f};
	file_like f{listing, 1000, 700};
	f.fail_from = 20000;
	const split_result r = run_split(f, {3, 2048, 512, 0}, selected);
	ASSERT_EQ(r.status, FILTER_READ_FAILED);
	ASSERT_NE(r.moved_to, UINT64_MAX);
	EXPECT_TRUE(listing_model::model(listing.substr(0, r.moved_to), selected).out == r.out) << r.moved_to;
	EXPECT_LE(r.moved_to, f.fail_from);
}

// An output that fails ends the run with the failure, whichever thread
// met it, and what was written is the start of the output.
ssize_t append_until_full(void *context, const struct iovec *iov, int count)
{
	auto *out = static_cast<std::pair<std::string, size_t> *>(context);
	size_t taken = 0;
	for (int i = 0; i < count && out->first.size() < out->second; i++) {
		const size_t len = std::min(iov[i].iov_len, out->second - out->first.size());
		out->first.append(static_cast<const char *>(iov[i].iov_base), len);
		taken += len;
	}
	if (taken == 0) {
		errno = ENOSPC;
		return -1;
	}
	return static_cast<ssize_t>(taken);
}

TEST(Split, AFailedWriteEndsTheRun)
{
	const std::string listing = varied_listing();
	const std::vector<int32_t> selected = {0x1f, 5, 0x20};
	const std::string want = listing_model::model(listing, selected).out;
	for (size_t room : {size_t{10}, size_t{5000}, want.size() - 1}) {
		reset_selection();
		reset_used_codes();
		for (int32_t c : selected)
			add_code(c);
		file_like f{listing, 1000, 700};
		input_source in{read_in_order, &f};
		in.read_at = read_at_place;
		in.length = length_of;
		in.move_to = move_to;
		std::pair<std::string, size_t> written{"", room};
		const output_sink out{append_until_full, &written};
		const split_plan kept = filter_split;
		filter_split = {3, 1024, 512, 0};
		errno = 0;
		EXPECT_EQ(run_filter(in, out), FILTER_WRITE_FAILED) << room;
		EXPECT_EQ(errno, ENOSPC) << room;
		filter_split = kept;
		EXPECT_EQ(written.first, want.substr(0, room)) << room;
	}
}

} // namespace
