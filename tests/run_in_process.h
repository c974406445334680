// Runs the program's entry point in this process, on a listing held in
// memory, with reads and writes of varying sizes, and collects what it
// writes on both streams. For the tests and the program fuzz target.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "program_model.h"
#include "streams/streams.h"

namespace in_process {

// A step of a small generator: the read and write sizes follow from it.
inline uint32_t next_random(uint32_t *state)
{
	*state = *state * 1103515245u + 12345u;
	return *state >> 8;
}

struct memory_input {
	const std::string *data;
	size_t pos;
	uint32_t state;	// 0: give all that is asked
};

// Mostly short reads, some of a few hundred bytes, some large.
inline ssize_t read_memory(void *context, char *buf, size_t len)
{
	auto *in = static_cast<memory_input *>(context);
	size_t n = in->data->size() - in->pos;
	if (in->state != 0) {
		uint32_t r = next_random(&in->state);
		size_t want = 1 + (r % 3 == 0 ? r % 16 : r % 3 == 1 ? r % 1100 : r % 65536);
		n = n < want ? n : want;
	}
	n = n < len ? n : len;
	memcpy(buf, in->data->data() + in->pos, n);
	in->pos += n;
	return static_cast<ssize_t>(n);
}

// The listing as a regular file holds it: it may also be read at any
// place, as several threads at once do, in reads whose size the place
// alone decides (the state is the first thread's).
inline ssize_t read_memory_at(void *context, char *buf, size_t len, uint64_t at)
{
	const auto *in = static_cast<const memory_input *>(context);
	if (at >= in->data->size())
		return 0;
	size_t n = in->data->size() - static_cast<size_t>(at);
	const size_t most = 1 + static_cast<size_t>(at * 2654435761u % 70001);
	n = std::min({n, len, most});
	memcpy(buf, in->data->data() + at, n);
	return static_cast<ssize_t>(n);
}

inline uint64_t memory_length(void *context) { return static_cast<const memory_input *>(context)->data->size(); }

inline bool memory_move_to(void *context, uint64_t at)
{
	static_cast<memory_input *>(context)->pos = static_cast<size_t>(at);
	return true;
}

struct memory_output {
	std::string data;
	size_t limit;	// at most this many bytes a call; 0: all
	int close_errno = 0;	// the close fails with it; 0: it succeeds
	int closes = 0;
};

// Takes the pieces in order up to the limit, so partial writes happen.
inline ssize_t write_memory(void *context, const struct iovec *iov, int count)
{
	auto *out = static_cast<memory_output *>(context);
	size_t taken = 0;
	for (int i = 0; i < count; i++) {
		size_t len = iov[i].iov_len;
		if (out->limit != 0 && taken + len > out->limit)
			len = out->limit - taken;
		out->data.append(static_cast<const char *>(iov[i].iov_base), len);
		taken += len;
		if (out->limit != 0 && taken == out->limit)
			break;
	}
	return static_cast<ssize_t>(taken);
}

inline int close_memory(void *context)
{
	auto *out = static_cast<memory_output *>(context);
	out->closes++;
	if (out->close_errno == 0)
		return 0;
	errno = out->close_errno;
	return -1;
}

inline std::string &captured_errors()
{
	static std::string text;
	return text;
}

inline void capture_error(const char *buf, size_t len) { captured_errors().append(buf, len); }

// seed 0 reads and writes whole; any other seed varies the sizes. The
// output's close fails with close_errno unless it is 0; *closes, when
// asked for, tells how often the output was closed.
inline program_model::program_result run(const std::vector<std::string> &args, const std::string &listing,
                                         uint32_t seed = 0, int close_errno = 0, int *closes = nullptr)
{
	std::vector<std::string> texts{"kvtsel"};
	texts.insert(texts.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &t : texts)
		argv.push_back(t.data());
	argv.push_back(nullptr);

	memory_input in{&listing, 0, seed};
	memory_output out{std::string(), seed % 700, close_errno};
	captured_errors().clear();
	void (*saved)(const char *, size_t) = error_writer;
	error_writer = capture_error;
	program_model::program_result r;
	// Members set one by one: the stream structs may gain fields.
	input_source source{};
	source.read = read_memory;
	source.context = &in;
	output_sink sink{};
	sink.write = write_memory;
	sink.context = &out;
	sink.close = close_memory;
	r.status = kvtsel_run(static_cast<int>(texts.size()), argv.data(), source, sink);
	error_writer = saved;
	if (closes != nullptr)
		*closes = out.closes;
	r.input_read = in.pos;
	r.out = out.data;
	r.err = captured_errors();
	return r;
}

} // namespace in_process
