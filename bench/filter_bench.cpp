// Micro-benchmarks of the filter core on in-memory listings, one of each
// shape that generate_listing makes, and of the number reader.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "streams/streams.h"
#include "listing/filter.h"
#include "listing_generator.h"
#include "selection/number.h"
#include "selection/selection.h"

namespace {

// Small enough to stay in the last-level cache, so that the figures
// are the filter's and not the memory's.
const std::string &listing()
{
	static const std::string data = generate_listing(size_t{8} << 20, 7);
	return data;
}

struct memory_input {
	const std::string *data;
	size_t pos;
};

// Copies like read(2) from the page cache would.
ssize_t read_memory(void *context, char *buf, size_t len)
{
	auto *in = static_cast<memory_input *>(context);
	size_t n = in->data->size() - in->pos;
	n = n < len ? n : len;
	memcpy(buf, in->data->data() + in->pos, n);
	in->pos += n;
	return static_cast<ssize_t>(n);
}

ssize_t write_nowhere(void *context, const struct iovec *iov, int count)
{
	size_t n = 0;
	for (int i = 0; i < count; i++)
		n += iov[i].iov_len;
	*static_cast<size_t *>(context) += n;
	return static_cast<ssize_t>(n);
}

void quiet(const char *, size_t) {}

void select_share(double percent, bool thousand_codes)
{
	double actual;
	std::string param = selection_for(percent, &actual);
	if (thousand_codes)
		param += ",x8000-83ff";	// codes the listing never uses
	reset_selection();
	error_writer = quiet;
	split_parameter(param.data());
}

// Runs the filter over data once per iteration, counting what it writes.
void filter_each_iteration(benchmark::State &state, const std::string &data, size_t *written)
{
	for (auto _ : state) {
		memory_input in{&data, 0};
		input_source source{read_memory, &in};
		output_sink sink{write_nowhere, written};
		if (run_filter(source, sink) != FILTER_DONE)
			state.SkipWithError("filter failed");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Filter(benchmark::State &state)
{
	const std::string &data = listing();
	select_share(static_cast<double>(state.range(0)), state.range(1) != 0);
	state.counters["codes"] = code_count;
	size_t written = 0;
	filter_each_iteration(state, data, &written);
	state.counters["out_share"] =
		static_cast<double>(written) / static_cast<double>(state.iterations() * data.size());
}

// {percent selected, 1000 codes instead of the few that select it}
BENCHMARK(BM_Filter)->Args({1, 0})->Args({50, 0})->Args({1, 1})->Args({50, 1})->Unit(benchmark::kMillisecond);

// The filter core on a listing of each shape, 1% of its records selected:
// what a candidate, a piece and a record cost. Each figure is worth
// comparing with BM_ReadsOnly, the floor.
void BM_Shape(benchmark::State &state, const std::string &shape)
{
	static std::string data;
	static std::string made;
	if (made != shape) {
		data = generate_listing(size_t{8} << 20, 7, shape.c_str());
		made = shape;
	}
	select_share(1, false);
	size_t written = 0;
	filter_each_iteration(state, data, &written);
}

const bool shapes_registered = [] {
	for (const std::string &shape : listing_shapes())
		benchmark::RegisterBenchmark(("BM_Shape/" + shape).c_str(), BM_Shape, shape)
			->Unit(benchmark::kMillisecond);
	return true;
}();

// The same reads with nothing done between them: the floor under BM_Filter.
void BM_ReadsOnly(benchmark::State &state)
{
	const std::string &data = listing();
	alignas(4096) static char block[READ_BLOCK_SIZE];
	for (auto _ : state) {
		memory_input in{&data, 0};
		while (read_memory(&in, block, sizeof block) > 0)
			benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_ReadsOnly)->Unit(benchmark::kMillisecond);

void BM_ReadNumber(benchmark::State &state)
{
	const std::vector<std::string> texts = {"1c3 major=0x4", "ffffffff", "  -1f\n", "0x12 seq", "123456789"};
	for (auto _ : state) {
		for (const std::string &t : texts) {
			int32_t value;
			size_t count;
			benchmark::DoNotOptimize(read_number(t.data(), t.size(), 16, &value, &count));
			benchmark::DoNotOptimize(value);
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

BENCHMARK(BM_ReadNumber);

} // namespace

BENCHMARK_MAIN();
