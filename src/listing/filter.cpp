#include "listing/filter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "listing/scan.h"
#include "selection/number.h"
#include "selection/selection.h"

uint8_t used_codes[65536 / 8];

// The listing is never split into lines where nothing needs a line. A piece
// starts after a line end, or a multiple of PIECE_MAX bytes after the start
// of its line; so the filter searches the input for the prefix it wants and
// keeps only the hits that stand at such a place. Everything between two
// record starts is then copied or skipped in bulk, straight from the buffer.

namespace {

constexpr char RECORD_START[] = "minor=0x";
constexpr size_t RECORD_START_LEN = sizeof RECORD_START - 1;
constexpr char HEADER_END[] = ";;;;;;;;;;;;;;;;;;;";
constexpr size_t HEADER_END_LEN = sizeof HEADER_END - 1;
constexpr int MAX_PENDING = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Reads land page-aligned at READ_AREA, which the kernel copies to fastest;
// the tail carried over from the last block goes just before it.
constexpr size_t READ_AREA = 4096;
static_assert(READ_AREA >= PIECE_MAX);
alignas(4096) char read_buffer[READ_AREA + READ_BLOCK_SIZE];
char line_end[] = "\n";

struct filter_run {
	const input_source *in;
	const output_sink *out;
	char *data;	// the bytes at hand: the carried tail, then the last read
	size_t end;	// how many there are
	bool at_eof;
	uint64_t base;	// stream offset of data[0]
	// A place whose line start is known: no line end stands between
	// anchor_line and base + anchor.
	size_t anchor;
	uint64_t anchor_line;
	bool in_header;
	bool selecting;
	size_t region;	// where the bytes not yet copied or skipped begin
	size_t scan;	// where the search for the next prefix goes on
	iovec pending[MAX_PENDING];
	int pending_count;
	int read_error;	// errno of the read that failed, or 0
};

filter_run run;

// Writes every pending piece, going on after partial writes.
bool flush_pending()
{
	iovec *iov = run.pending;
	int count = run.pending_count;
	run.pending_count = 0;
	while (count > 0) {
		ssize_t n = run.out->write(run.out->context, iov, count);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		size_t done = static_cast<size_t>(n);
		while (count > 0 && done >= iov->iov_len) {
			done -= iov->iov_len;
			iov++;
			count--;
		}
		if (count > 0) {
			iov->iov_base = static_cast<char *>(iov->iov_base) + done;
			iov->iov_len -= done;
		}
	}
	return true;
}

// Queues bytes for output, joining them to the piece before when they touch.
bool emit(char *from, size_t len)
{
	if (len == 0)
		return true;
	if (run.pending_count > 0) {
		iovec &last = run.pending[run.pending_count - 1];
		if (static_cast<char *>(last.iov_base) + last.iov_len == from) {
			last.iov_len += len;
			return true;
		}
		if (run.pending_count == MAX_PENDING && !flush_pending())
			return false;
	}
	run.pending[run.pending_count++] = iovec{from, len};
	return true;
}

// Stream offset of the start of the line that holds buffer position p.
// Searches back only as far as the anchor, then moves the anchor to p.
uint64_t line_start(size_t p)
{
	if (p > run.anchor) {
		const void *nl = memrchr(run.data + run.anchor, '\n', p - run.anchor);
		if (nl != nullptr)
			run.anchor_line = run.base + static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1;
		run.anchor = p;
	}
	return run.anchor_line;
}

bool is_piece_start(size_t p)
{
	if (p > run.anchor && run.data[p - 1] == '\n') {
		run.anchor = p;
		run.anchor_line = run.base + p;
		return true;
	}
	return (run.base + p - line_start(p)) % PIECE_MAX == 0;
}

// End of the piece that starts at p; the whole piece is in the buffer.
size_t piece_end(size_t p)
{
	size_t look = run.end - p < PIECE_MAX ? run.end - p : PIECE_MAX;
	const void *nl = memchr(run.data + p, '\n', look);
	return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1 : p + look;
}

uint64_t candidate_masks[CHUNK_GROUPS];

// Calls visit(p) for every candidate of the prefix from *scan up to stop,
// in order, a chunk at a time, until visit returns false. *scan moves on
// past each chunk that has been visited whole.
template <size_t LEN, typename Visit>
bool each_candidate(const char *data, size_t *scan, size_t stop, const char *end, const char *prefix,
                    Visit visit)
{
	while (*scan < stop) {
		const char *reached;
		uint64_t summary = find_candidates<LEN>(data + *scan, data + stop, end, prefix, candidate_masks,
		                                        &reached);
		for (; summary != 0; summary &= summary - 1) {
			size_t g = static_cast<size_t>(__builtin_ctzll(summary));
			size_t at = *scan + 64 * g;
			for (uint64_t mask = candidate_masks[g]; mask != 0; mask &= mask - 1)
				if (!visit(at + static_cast<size_t>(__builtin_ctzll(mask))))
					return false;
		}
		*scan = static_cast<size_t>(reached - data);
	}
	return true;
}

constexpr size_t NO_PIECE = SIZE_MAX;

// The next header-end piece in [run.scan, stop), or NO_PIECE with the
// search moved on to stop.
size_t next_header_end(size_t stop)
{
	size_t found = NO_PIECE;
	each_candidate<HEADER_END_LEN>(run.data, &run.scan, stop, run.data + run.end, HEADER_END, [&](size_t p) {
		if (memcmp(run.data + p, HEADER_END, HEADER_END_LEN) != 0 || !is_piece_start(p))
			return true;
		found = p;
		return false;
	});
	return found;
}

// The piece at p has been handled: the search goes on after it.
void skip_piece(size_t p, size_t pe)
{
	run.scan = pe;
	if (run.data[pe - 1] == '\n') {
		run.anchor = pe;
		run.anchor_line = run.base + pe;
	} else {
		(void)line_start(p);
	}
}

bool header_pass(size_t stop)
{
	size_t p = next_header_end(stop);
	if (p == NO_PIECE)
		return true;
	size_t pe = piece_end(p);
	run.in_header = false;
	skip_piece(p, pe);
	bool ok = emit(run.data + run.region, pe - run.region) && emit(line_end, 1);
	run.region = pe;
	return ok;
}

// The text after a record-start prefix at p, as far as the code can reach.
// A number that does not start with white space cannot run past a line
// end, so the piece's end need not be found unless it does.
size_t code_text_length(size_t p)
{
	size_t text = p + RECORD_START_LEN;
	size_t most = run.end - text < PIECE_MAX - RECORD_START_LEN ? run.end - text
	                                                            : PIECE_MAX - RECORD_START_LEN;
	if (most > 0 && is_blank_byte(static_cast<unsigned char>(run.data[text])))
		return piece_end(p) - text;
	return most;
}

// What check_record_start does, inlined into the hot loop: it runs once
// per record.
[[gnu::always_inline]] inline bool record_selected(const char *rest, size_t len)
{
	int32_t code;
	size_t taken;
	if (!read_number(rest, len, 16, &code, &taken))
		return false;
	mark_used(code);
	return is_selected(code);
}

// Whether the candidate at p is a record start: the whole prefix, at a
// place where a piece begins. Right after a line end, the common case, it
// is taken without asking for its line's start. Moving the anchor there is
// not needed: it only bounds how far back a later search for a line end
// may look.
bool is_record_start(const char *data, size_t p)
{
	if (memcmp(data + p, RECORD_START, RECORD_START_LEN) != 0)
		return false;
	return (p > 0 && data[p - 1] == '\n') || is_piece_start(p);
}

// The hot loop. The candidates of a chunk are found first, in one go
// without branches, so that the loop over them meets few surprises.
// Locals stand in for the run's fields while it goes.
bool record_pass(size_t stop)
{
	const char *data = run.data;
	size_t scan = run.scan, region = run.region;
	bool selecting = run.selecting;
	// No other piece starts inside a record start's prefix.
	size_t next = scan;
	bool ok = each_candidate<RECORD_START_LEN>(data, &scan, stop, data + run.end, RECORD_START, [&](size_t p) {
		if (p < next || !is_record_start(data, p))
			return true;
		if (selecting && !emit(run.data + region, p - region))
			return false;
		region = p;
		selecting = record_selected(data + p + RECORD_START_LEN, code_text_length(p));
		next = p + RECORD_START_LEN;
		return true;
	});
	run.scan = next > stop ? next : stop;
	run.region = region;
	run.selecting = selecting;
	return ok;
}

// Searches what the buffer holds, up to where a piece might still be cut.
bool search_buffer()
{
	size_t stop = run.at_eof ? run.end : (run.end > PIECE_MAX ? run.end - PIECE_MAX : 0);
	if (run.in_header && !header_pass(stop))
		return false;
	return run.in_header || record_pass(stop);
}

// A failed read ends the input after the last piece that was read whole;
// only the piece it cut short is dropped.
void end_at_last_whole_piece()
{
	run.read_error = errno;
	// The anchor stays: the search has not yet passed it.
	const void *nl = memrchr(run.data + run.anchor, '\n', run.end - run.anchor);
	uint64_t last_line = run.anchor_line;
	if (nl != nullptr)
		last_line = run.base + static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1;
	run.end -= (run.base + run.end - last_line) % PIECE_MAX;
	run.at_eof = true;
}

// The header ran to an end of input that a terminal can read past: the
// header is done, and the record pass reads on from a fresh line.
bool end_header_and_read_on()
{
	bool ok = emit(run.data + run.region, run.end - run.region) && emit(line_end, 1);
	run.in_header = false;
	run.at_eof = false;
	run.region = run.scan = run.anchor = run.end;
	run.anchor_line = run.base + run.end;
	return ok;
}

// Writes or drops everything before the place where the search stopped,
// keeps the rest, and reads more after it.
bool next_block(filter_status *status)
{
	size_t cut = run.scan;
	(void)line_start(cut);
	if ((run.in_header || run.selecting) && !emit(run.data + run.region, cut - run.region)) {
		*status = FILTER_WRITE_FAILED;
		return false;
	}
	if (!flush_pending()) {
		*status = FILTER_WRITE_FAILED;
		return false;
	}
	size_t kept = run.end - cut;
	char *tail = read_buffer + READ_AREA - kept;
	memmove(tail, run.data + cut, kept);
	run.data = tail;
	run.base += cut;
	run.end = kept;
	run.anchor = run.region = run.scan = 0;
	ssize_t n;
	do
		n = run.in->read(run.in->context, read_buffer + READ_AREA, READ_BLOCK_SIZE);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		end_at_last_whole_piece();
		return true;
	}
	if (n == 0)
		run.at_eof = true;
	run.end += static_cast<size_t>(n);
	return true;
}

} // namespace

void mark_used(int32_t code)
{
	// Codes outside the table are compared but never marked.
	if (code < 0 || code > 65535)
		return;
	used_codes[code >> 3] = static_cast<uint8_t>(used_codes[code >> 3] | (1u << (code & 7)));
}

bool check_record_start(const char *rest, size_t len) { return record_selected(rest, len); }

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

filter_status run_filter(const input_source &in, const output_sink &out)
{
	run = filter_run{};
	run.in = &in;
	run.out = &out;
	run.data = read_buffer + READ_AREA;
	run.in_header = true;
	filter_status status = FILTER_DONE;
	if (!next_block(&status))
		return status;
	for (;;) {
		if (!search_buffer())
			return FILTER_WRITE_FAILED;
		if (run.at_eof && run.in_header && run.in->more_after_end && run.read_error == 0 &&
		    !end_header_and_read_on())
			return FILTER_WRITE_FAILED;
		if (run.at_eof)
			break;
		if (!next_block(&status))
			return status;
	}
	if ((run.in_header || run.selecting) && !emit(run.data + run.region, run.end - run.region))
		return FILTER_WRITE_FAILED;
	// Input that never ended its header still gets the empty line.
	if (run.in_header && !emit(line_end, 1))
		return FILTER_WRITE_FAILED;
	if (!flush_pending())
		return FILTER_WRITE_FAILED;
	errno = run.read_error;
	return run.read_error != 0 ? FILTER_READ_FAILED : FILTER_DONE;
}
