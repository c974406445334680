// The state of a run of the filter, which the record filter (filter.cpp)
// and the split run (split.cpp), where threads filter parts of a listing
// at once, share: each thread that filters has a run of its own.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "listing/code.h"
#include "listing/filter.h"

namespace filter_internals {

constexpr int MAX_PENDING = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Reads land page-aligned at READ_AREA, which the kernel copies to fastest;
// the tail carried over from the last block goes just before it.
constexpr size_t READ_AREA = 4096;
// The tail is less than a piece, and the byte before it is kept too.
static_assert(READ_AREA >= PIECE_MAX + 1);
// Small pieces are copied into one block and written from there: writev
// costs the kernel more for each piece than the copy costs here, and a
// listing of tiny records, every other one selected, gives a piece each.
// The copy always moves SMALL_PIECE bytes, a few vector moves with no
// loop: every buffer a piece may come from, or go to, has that many
// bytes to spare after its end.
constexpr size_t SMALL_PIECE = 64;

struct split_run;
struct split_threads;
// The threads a run started, and whether it has waited for their end.
struct prepared_split {
	split_run *split;
	split_threads *threads;
	bool joined;
	// How many threads, this one among them, filter once it splits, as
	// judged the first time it could: 0 until then.
	unsigned workers;
};

// How the record pass reads codes, as its trials chose (see code_way).
struct code_ways {
	bool answers_on;	// whether records look their codes up first
	unsigned answers_rest;	// blocks to go before they are tried again
	bool short_first;	// whether they ask the short answer first
	unsigned short_first_rest;	// blocks to go before that is tried again
	bool common_first;	// whether, without them, the common form is tried first
	unsigned common_first_rest;	// blocks to go before that is tried again
	bool warmed;	// whether a trial of records was judged: the answers were learnt
	// Whether the first trial only learns the answers, its ways chosen by
	// another thread: see split_thread.
	bool only_learning;
};

struct filter_run {
	const input_source *in;
	const output_sink *out;
	char *data;	// the bytes at hand: the carried tail, then the last read
	size_t end;	// how many there are
	bool at_eof;
	// How far from scan the next cut of a long line stands: a piece
	// starts there unless a line end comes first.
	size_t cut;
	bool in_header;
	bool selecting;
	size_t region;	// where the bytes not yet copied or skipped begin
	size_t scan;	// where the search for the next prefix goes on
	iovec pending[MAX_PENDING];	// emit flushes before it would overflow
	int pending_count;
	char *pending_end;	// where the last pending piece ends; null when none is
	int read_error;	// errno of the read that failed, or 0
	code_ways ways;
	size_t records;	// of the trial at hand
	code_tally tally;	// of the trial at hand
	uint64_t read_total;	// how many bytes the reads gave
	// In a run split between threads: the split, the range at hand,
	// whether the range still waits for its turn to write, and its lead,
	// the bytes before its first record start, which belong to the record
	// before the range: written first when the range before ends
	// selecting.
	split_run *split;
	prepared_split *prepared;	// the run's own thread, before it splits
	size_t range;
	bool awaiting_turn;
	const char *lead;
	size_t lead_len;
	bool lead_selected;	// at the turn: whether it was written
};

extern constinit thread_local filter_run run;

constexpr size_t OUT_BLOCK_SIZE = 64 * 1024;	// flushed before it would overflow
static_assert(OUT_BLOCK_SIZE >= SMALL_PIECE);

// The buffers of a thread that filters: the run's own thread has the
// program's, and each thread that filters a part of the listing (see
// split_rest) is given buffers of its own.
struct filter_buffers {
	alignas(4096) char read[READ_AREA + READ_BLOCK_SIZE + SMALL_PIECE];
	char out[OUT_BLOCK_SIZE + SMALL_PIECE];
};
extern constinit thread_local char *read_buffer;
extern constinit thread_local char *out_block;

// In filter.cpp.

// The first steps of every run, and of every thread of a split one: the
// answers that it learns start on, and nothing is pending.
void start_run(const input_source *in, const output_sink *out);
// Reads, searches and writes a block at a time, from the first read to
// the end of the input.
filter_status read_through();
// Searches the buffer as far as the pieces in it are whole.
bool search_buffer();
// Writes every pending piece; a range of a split run first waits for its
// turn.
bool flush_pending();
// Queues the bytes from the region up to `to` when they are selected.
bool emit_region(size_t to);
// Writes every byte before the scan whose fate is known: the header read
// so far, or the region when it is selected, and all that is pending.
bool write_decided();
// Sets the run out on a part of the records, len bytes at data, at hand
// whole and ending where the input does or a line starts; it starts at a
// piece start, with nothing selected yet.
void start_part(char *data, size_t len);
constexpr size_t NO_PIECE = SIZE_MAX;
// The first record start of what is at hand, or NO_PIECE.
size_t first_record_start();

// In split.cpp.

// The first write of a range waits for its turn.
bool take_turn();
// Whether the rest of the input is worth splitting, at the end of a block.
bool may_split();
// Filters the rest of the input, from run.scan on, split between threads.
filter_status split_rest();
// Reads the whole input, from the first read on, where it is worth it
// split between threads, which are started first.
filter_status read_through_split(const input_source &in, const output_sink &out);

} // namespace filter_internals
