// An arbitrary listing and a small selection, run through the program's
// record filter with reads of arbitrary sizes. The output must not depend
// on the read sizes and must equal what a plain model computes. With the
// top bit of the first byte set, the arbitrary bytes are put inside one of
// the hard shapes of listing (tests/listing_shapes.h), at a place that the
// seed chooses. The same input, as a file, is also split between threads.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listing/filter.h"
#include "listing/scan.h"
#include "listing_model.h"
#include "listing_shapes.h"
#include "run_in_process.h"
#include "selection/selection.h"

namespace {

using namespace listing_model;

void check(bool ok)
{
	if (!ok)
		abort();
}

// ---- the program's filter, fed in reads of varying sizes ----

// Takes one piece at most, and of it no more than `limit` bytes, so that
// partial writes happen all the time.
struct collector {
	std::string data;
	size_t limit;
};

ssize_t collect(void *context, const struct iovec *iov, int count)
{
	auto *c = static_cast<collector *>(context);
	size_t len = count > 0 ? iov[0].iov_len : 0;
	if (c->limit != 0 && len > c->limit)
		len = c->limit;
	c->data.append(static_cast<const char *>(iov[0].iov_base), len);
	return static_cast<ssize_t>(len);
}

// With a plan, the input is a file that the run splits between threads,
// in ranges and with lookaheads the plan gives.
std::string run_program_filter(const std::string &in, uint32_t seed, const split_plan *plan = nullptr)
{
	reset_used_codes();
	in_process::memory_input f{&in, 0, seed};
	collector out{std::string(), seed % 700};
	input_source source{in_process::read_memory, &f};
	if (plan != nullptr) {
		source.read_at = in_process::read_memory_at;
		source.length = in_process::memory_length;
		source.move_to = in_process::memory_move_to;
	}
	output_sink sink{collect, &out};
	const split_plan kept = filter_split;
	if (plan != nullptr)
		filter_split = *plan;
	check(run_filter(source, sink) == FILTER_DONE);
	filter_split = kept;
	check(f.pos == in.size());
	return out.data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	size_t ncodes = data[0] % 8;
	uint32_t seed = (uint32_t{data[1]} << 8 | data[2]) | 1;
	size_t at = 3;
	std::vector<int32_t> selected;
	reset_selection();
	for (size_t i = 0; i < ncodes && at + 2 <= size; i++, at += 2) {
		int32_t code = static_cast<int16_t>(data[at] | data[at + 1] << 8);
		selected.push_back(code);
		add_code(code);
	}
	std::string in(reinterpret_cast<const char *>(data + at), size - at);
	if (data[0] & 0x80) {
		static const std::vector<listing_shapes::shape> shapes = listing_shapes::make_shapes();
		const std::string &shape = shapes[(seed >> 1) % shapes.size()].listing;
		size_t cut = (seed * 7919u) % (shape.size() + 1);
		in = shape.substr(0, cut) + in + shape.substr(cut);
	}
	model_result expected = model(in, selected);
	std::string whole = run_program_filter(in, 0);
	// The pieces run takes another way of searching, when there is one.
	static const scan_kind best = scan_level;
	scan_level = static_cast<scan_kind>(seed % (best + 1));
	std::string pieces = run_program_filter(in, seed);
	scan_level = best;
	check(pieces == whole);
	check(whole == expected.out);
	// Each holds a 1 for each code used, else 0: a whole compare is quick.
	static_assert(sizeof used_codes == sizeof expected.used);
	check(memcmp(used_codes, expected.used, sizeof used_codes) == 0);
	// Split between two to four threads, in ranges from a byte on.
	const split_plan plan{2 + seed % 3, 1 + (seed >> 3) % 3000, (seed >> 5) % 1200, 0};
	check(run_program_filter(in, seed, &plan) == whole);
	// The split run's marks, merged from its threads.
	check(memcmp(used_codes, expected.used, sizeof used_codes) == 0);
	return 0;
}
