// The record filter: copies the listing's header, an empty line, and the
// records whose minor code is selected, marking every code it meets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "listing/format.h"
#include "listing/used_codes.h"
#include "streams/streams.h"

// Large enough that the read calls cost little beside the copy, small
// enough that a block is still in the second-level cache when searched.
constexpr size_t READ_BLOCK_SIZE = 512 * 1024;

// How the rest of a listing in a regular file is split between threads
// that filter parts of it at once (filter.cpp tells how): up to `workers`
// of them (0: one for each processor the run may use), up to
// MAX_SPLIT_WORKERS; in ranges of about `range` bytes, each read in one
// go when it ends within `lookahead` bytes past them; where at least
// min_left bytes are left. The tests make them small.
struct split_plan {
	unsigned workers;
	size_t range, lookahead;
	uint64_t min_left;
};
constexpr unsigned MAX_SPLIT_WORKERS = 4;
// A range and its lookahead fill half a read block: the output of a range
// of short records, every other one selected, then mostly fits the output
// block, and is written at its turn, not partly before it, which would
// have it wait for the turn halfway (a 64 MiB listing of them took 1.3
// times as long in ranges of a whole block). The lookahead is read
// twice, by the range and by the next one, and the lines of a listing are
// far shorter.
constexpr size_t SPLIT_LOOKAHEAD = 8 * 1024;
static_assert(SPLIT_LOOKAHEAD < READ_BLOCK_SIZE / 2, "a range needs room beside its lookahead");
constexpr split_plan DEFAULT_SPLIT{0, READ_BLOCK_SIZE / 2 - SPLIT_LOOKAHEAD, SPLIT_LOOKAHEAD, 8 * READ_BLOCK_SIZE};
extern split_plan filter_split;

enum filter_status { FILTER_DONE, FILTER_READ_FAILED, FILTER_WRITE_FAILED };

// Runs the whole filter over the input. On a failure errno holds the reason.
filter_status run_filter(const input_source &in, const output_sink &out);
