// A listing in a regular file is split between threads that filter its
// ranges at once: the output, the codes marked and where the stream is
// left must be what one thread reading it in order gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "listing/code.h"
#include "listing/filter.h"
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
					}
	}
}

} // namespace
