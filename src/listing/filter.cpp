#include "listing/filter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "selection/number.h"
#include "selection/selection.h"

uint8_t used_codes[65536 / 8];

namespace {

constexpr char RECORD_START[] = "minor=0x";
constexpr size_t RECORD_START_LEN = sizeof RECORD_START - 1;
constexpr size_t HEADER_END_LEN = 19;

// Room for one block and the unfinished piece carried over from the last.
char input_buffer[READ_BLOCK_SIZE + PIECE_MAX];

ssize_t read_fd(void *context, char *buf, size_t len)
{
	return read(*static_cast<int *>(context), buf, len);
}

ssize_t write_fd(void *context, const char *buf, size_t len)
{
	return write(*static_cast<int *>(context), buf, len);
}

// The state of one run: the buffered input, and the selected bytes that
// wait to be written as one run straight from the buffer.
struct filter_run {
	const input_source *in;
	const output_sink *out;
	size_t pos, end;
	bool at_eof;
	const char *pending;
	size_t pending_len;
	bool in_header;
	bool selecting;
};

bool sink_all(const output_sink &out, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = out.write(out.context, buf, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0) {
			errno = EIO;
			return false;
		}
		buf += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

bool flush_pending(filter_run &run)
{
	bool ok = sink_all(*run.out, run.pending, run.pending_len);
	run.pending_len = 0;
	return ok;
}

// Queues a piece for output, joining it to the run before it when they touch.
bool emit(filter_run &run, const char *piece, size_t len)
{
	if (run.pending_len > 0 && run.pending + run.pending_len == piece) {
		run.pending_len += len;
		return true;
	}
	if (!flush_pending(run))
		return false;
	run.pending = piece;
	run.pending_len = len;
	return true;
}

// Keeps the unfinished piece and reads more after it.
bool refill(filter_run &run)
{
	size_t kept = run.end - run.pos;
	memmove(input_buffer, input_buffer + run.pos, kept);
	run.pos = 0;
	run.end = kept;
	ssize_t n;
	do
		n = run.in->read(run.in->context, input_buffer + kept, READ_BLOCK_SIZE);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return false;
	if (n == 0)
		run.at_eof = true;
	run.end += static_cast<size_t>(n);
	return true;
}

// Length of the next piece, or 0 when more input is needed to know it.
size_t next_piece(const filter_run &run)
{
	size_t avail = run.end - run.pos;
	size_t look = avail < PIECE_MAX ? avail : PIECE_MAX;
	const char *start = input_buffer + run.pos;
	const char *nl = static_cast<const char *>(memchr(start, '\n', look));
	if (nl != nullptr)
		return static_cast<size_t>(nl - start) + 1;
	if (avail >= PIECE_MAX || run.at_eof)
		return look;
	return 0;
}

bool is_header_end(const char *piece, size_t len)
{
	if (len < HEADER_END_LEN)
		return false;
	for (size_t i = 0; i < HEADER_END_LEN; i++)
		if (piece[i] != ';')
			return false;
	return true;
}

bool handle_piece(filter_run &run, const char *piece, size_t len)
{
	if (run.in_header) {
		if (!emit(run, piece, len))
			return false;
		if (!is_header_end(piece, len))
			return true;
		run.in_header = false;
		return flush_pending(run) && sink_all(*run.out, "\n", 1);
	}
	if (len >= RECORD_START_LEN && memcmp(piece, RECORD_START, RECORD_START_LEN) == 0)
		run.selecting = check_record_start(piece + RECORD_START_LEN, len - RECORD_START_LEN);
	return !run.selecting || emit(run, piece, len);
}

} // namespace

input_source fd_input(int *fd) { return input_source{read_fd, fd}; }

output_sink fd_output(int *fd) { return output_sink{write_fd, fd}; }

void mark_used(int32_t code)
{
	// Codes outside the table are compared but never marked.
	if (code < 0 || code > 65535)
		return;
	used_codes[code >> 3] = static_cast<uint8_t>(used_codes[code >> 3] | (1u << (code & 7)));
}

bool check_record_start(const char *rest, size_t len)
{
	int32_t code;
	size_t taken;
	if (!read_number(rest, len, 16, &code, &taken))
		return false;
	mark_used(code);
	return is_selected(code);
}

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

filter_status run_filter(const input_source &in, const output_sink &out)
{
	filter_run run{&in, &out, 0, 0, false, nullptr, 0, true, false};
	for (;;) {
		size_t len = next_piece(run);
		if (len == 0) {
			if (run.at_eof)
				break;
			if (!flush_pending(run))
				return FILTER_WRITE_FAILED;
			if (!refill(run))
				return FILTER_READ_FAILED;
			continue;
		}
		if (!handle_piece(run, input_buffer + run.pos, len))
			return FILTER_WRITE_FAILED;
		run.pos += len;
	}
	if (!flush_pending(run))
		return FILTER_WRITE_FAILED;
	// Input that never ended its header still gets the empty line.
	if (run.in_header && !sink_all(out, "\n", 1))
		return FILTER_WRITE_FAILED;
	return FILTER_DONE;
}
