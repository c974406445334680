#include "listing/filter.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "listing/code.h"
#include "listing/scan.h"

// How the filter goes through the listing without splitting it into lines.
//
// A piece is what the rules test as a line: it starts after a line end,
// or PIECE_MAX bytes after the start of the piece before it when no line
// end came (a long line is cut there; such a place is a cut). The input
// is read in blocks into one buffer. The search looks through a chunk of
// the buffer at a time (64 groups of 64 bytes) for candidates: places
// where a piece starts and the prefix's first and last bytes match. The
// filter compares the whole prefix at the candidates only. The scan is
// where the search goes on; the region is where the bytes not yet
// written or dropped begin: everything from the region to the next
// record start is written or dropped in one go, straight from the buffer.
//
// For example, with code 7 selected, in "a\n;;;...;\nb\nminor=0x7\nc\n"
// (19 semicolons) the header pass finds one candidate, the header end:
// the region up to its line end is written, then the empty line, and the
// region moves past it. The record pass finds "minor=0x7" at the start of
// its piece: the region before it ("b\n", the gap) is dropped, as
// nothing is selected yet; the code reads 7, selected, and the region
// from there on is written when the buffer is done.

namespace {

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
char line_end[SMALL_PIECE] = "\n";	// one byte of it is written

struct split_run;
struct split_threads;
// The threads a run started, and whether it has waited for their end.
struct prepared_split {
	split_run *split;
	split_threads *threads;
	bool joined;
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

constinit thread_local filter_run run;

constexpr size_t OUT_BLOCK_SIZE = 64 * 1024;	// flushed before it would overflow
static_assert(OUT_BLOCK_SIZE >= SMALL_PIECE);

// The buffers of a thread that filters: the run's own thread has the
// program's, and each thread that filters a part of the listing (see
// split_rest) is given buffers of its own.
struct filter_buffers {
	alignas(4096) char read[READ_AREA + READ_BLOCK_SIZE + SMALL_PIECE];
	char out[OUT_BLOCK_SIZE + SMALL_PIECE];
};
filter_buffers program_buffers;
constinit thread_local char *read_buffer = program_buffers.read;
constinit thread_local char *out_block = program_buffers.out;
constinit thread_local size_t out_used;

// The small pieces copied into the block one after another make one
// pending piece. While it is open, the last pending piece is that one,
// and its length is set only when it closes, from where it starts in the
// block: each small piece copied then costs one count kept, not three.
constinit thread_local bool block_open;
constinit thread_local size_t block_from;

void close_block()
{
	if (!block_open)
		return;
	block_open = false;
	run.pending[run.pending_count - 1].iov_len = out_used - block_from;
	run.pending_end = out_block + out_used;
}

bool take_turn();

// Writes every pending piece; a range of a split run first waits for its
// turn.
bool flush_pending()
{
	close_block();
	int count = run.pending_count;
	run.pending_count = 0;
	run.pending_end = nullptr;
	out_used = 0;
	if (run.awaiting_turn && !take_turn())
		return false;
	return write_pieces(*run.out, run.pending, count);
}

// Joins bytes to the last pending piece when they follow it in memory;
// false when they do not, or when none is pending (from is never null).
// The block's piece must be closed.
inline bool join_last(const char *from, size_t len)
{
	if (from != run.pending_end)
		return false;
	run.pending[run.pending_count - 1].iov_len += len;
	run.pending_end += len;
	return true;
}

// Adds a piece to the pending ones after the last, which it does not
// touch; the block's piece must be closed.
bool add_pending(char *from, size_t len)
{
	if (run.pending_count == MAX_PENDING && !flush_pending())
		return false;
	run.pending[run.pending_count++] = iovec{from, len};
	run.pending_end = from + len;
	return true;
}

// Copies a small piece into the block. Not the fortified memcpy, which
// would call the library to check a size that the spare bytes of every
// buffer already allow for.
inline void copy_to_block(const char *from, size_t len)
{
	__builtin_memcpy(out_block + out_used, from, SMALL_PIECE);
	out_used += len;
}

// emit's way for all but a small piece that follows the last one copied.
bool emit_otherwise(char *from, size_t len)
{
	close_block();
	if (join_last(from, len))
		return true;
	if (len > SMALL_PIECE)
		return add_pending(from, len);
	if ((out_used + len > OUT_BLOCK_SIZE || run.pending_count == MAX_PENDING) && !flush_pending())
		return false;
	// A new piece of the block starts: its last one closed only to let
	// another piece follow it, or to be written.
	run.pending[run.pending_count++] = iovec{out_block + out_used, 0};
	block_from = out_used;
	copy_to_block(from, len);
	block_open = true;
	return true;
}

// Queues bytes for output: joined to the last pending piece when they
// follow it in memory, else in place when they are large, else copied
// into the block, where they mostly follow the piece copied before.
// Inline: the record pass queues each selected record, and tiny ones
// cost little more than the call would.
[[gnu::always_inline]] inline bool emit(char *from, size_t len)
{
	if (len == 0)
		return true;
	if (block_open && len <= SMALL_PIECE && out_used + len <= OUT_BLOCK_SIZE) {
		copy_to_block(from, len);
		return true;
	}
	return emit_otherwise(from, len);
}

// End of the piece that starts at p; the whole piece is in the buffer.
size_t piece_end(size_t p)
{
	size_t look = run.end - p < PIECE_MAX ? run.end - p : PIECE_MAX;
	const void *nl = memchr(run.data + p, '\n', look);
	return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1 : p + look;
}

constinit thread_local uint64_t candidate_masks[CHUNK_GROUPS];

// Calls visit(p) for every candidate of the prefix from run.scan up to
// stop, in order, a chunk at a time, until visit returns false. Every
// candidate stands where a piece begins: run.cut follows the cuts of long
// lines from one chunk to the next. run.scan moves on past each chunk that
// has been visited whole.
template <const line_prefix &P, typename Visit>
[[gnu::always_inline]] inline bool each_candidate(size_t stop, Visit visit)
{
	const char *data = run.data;
	while (run.scan < stop) {
		const char *reached;
		uint64_t summary = find_candidates<P>(data + run.scan, data + stop, data + run.end, candidate_masks,
		                                      &reached, &run.cut);
		for (; summary != 0; summary &= summary - 1) {
			const size_t g = static_cast<unsigned>(__builtin_ctzll(summary));
			size_t at = run.scan + 64 * g;
			for (uint64_t mask = candidate_masks[g]; mask != 0; mask &= mask - 1)
				if (!visit(at + static_cast<unsigned>(__builtin_ctzll(mask))))
					return false;
		}
		run.scan = static_cast<size_t>(reached - data);
	}
	return true;
}

constexpr size_t NO_PIECE = SIZE_MAX;

// The next piece in [run.scan, stop) that starts with P, or NO_PIECE with
// the search moved on to stop.
template <const line_prefix &P>
size_t next_piece_with(size_t stop)
{
	size_t found = NO_PIECE;
	each_candidate<P>(stop, [&](size_t p) {
		if (!has_prefix<P>(run.data + p))
			return true;
		found = p;
		return false;
	});
	return found;
}

// Step 2, the empty line: the header is written up to `to`, where a piece
// starts, then the empty line; the record pass begins at `to`.
bool end_header(size_t to)
{
	bool ok = emit(run.data + run.region, to - run.region) && emit(line_end, 1);
	run.in_header = false;
	run.region = run.scan = to;
	run.cut = 0;
	return ok;
}

// Step 1, the header pass: the header ends with the piece of the first
// header-end line, which is written with it.
bool header_pass(size_t stop)
{
	size_t p = next_piece_with<HEADER_END>(stop);
	return p == NO_PIECE || end_header(piece_end(p));
}

// Step 3, the record pass, follows: a record start decides what happens
// to the record it starts.

// Looking codes up only costs while the lookups often miss, as when
// codes seldom repeat: then the codes are read straight for a few blocks
// before the answers are tried again. A lookup that finds the text saves
// reading it; one that misses costs a wrong guess of the processor's
// besides, and a few of them outweigh many finds.
constexpr unsigned ANSWER_REST_BLOCKS = 32;
// They are put to rest when more than one text in ANSWER_MISS_SHARE had
// to be read.
constexpr size_t ANSWER_MISS_SHARE = 8;

// The short answer is asked first while few texts are long: each long
// one costs a wrong guess of the processor's and the short answer's steps
// besides, where a short one saves about a third of the lookup. When more
// than one text in LONG_TEXT_SHARE is long, the whole key is made straight
// away for a few blocks.
constexpr size_t LONG_TEXT_SHARE = 16;
constexpr unsigned SHORT_FIRST_REST_BLOCKS = 64;

// Without the answers, the common form is tried first while most texts
// are in it: it is read in about half the steps that reading every form
// the one way takes. Each text in another form costs a wrong guess of the
// processor's besides, and those steps too: on codes that do not repeat,
// reading every form the one way costs less from about one text in six
// in another form on. When more than one text in OTHER_FORM_SHARE is,
// every form is read the one way for a few blocks.
constexpr size_t OTHER_FORM_SHARE = 6;
constexpr unsigned COMMON_FIRST_REST_BLOCKS = 32;

// A shortcut is judged on the records of its block's first
// CODE_WAY_TRIAL bytes, or of the whole block where it is smaller: once
// it did not pay there, the rest of the block is read the other way. A
// shortcut tried again after its rest then costs an eighth of a block
// read the slow way, not a whole one, which took 5 to 8% off listings of
// tiny records whose codes never repeat. Records come by the hundred in
// that many bytes but for very long ones. The first block is judged
// whole: the answers start empty, and a listing's texts are learnt
// within it, where the first trial would find most of them new (a
// listing of 3,200 texts took 1.36 times as long judged on it).
constexpr size_t CODE_WAY_TRIAL = 64 * 1024;
static_assert(CODE_WAY_TRIAL <= READ_BLOCK_SIZE);

// Turns a shortcut off for `rest` blocks when it did not pay in its trial.
void judge(bool *on, unsigned *rest, bool paid, unsigned rest_blocks)
{
	if (*on && !paid) {
		*on = false;
		*rest = rest_blocks;
	}
}

// Turns a shortcut on again at the start of a block when its rest is over.
void wake(bool *on, unsigned *rest)
{
	if (!*on && --*rest == 0)
		*on = true;
}

// At the start of a block, before its trial, whose count starts here.
void wake_code_ways()
{
	wake(&run.ways.answers_on, &run.ways.answers_rest);
	wake(&run.ways.short_first, &run.ways.short_first_rest);
	wake(&run.ways.common_first, &run.ways.common_first_rest);
	run.records = 0;
	run.tally = code_tally{};
}

// At the end of a trial. The short answers, and the common form, are
// judged only where they were tried.
void judge_code_ways()
{
	if (run.ways.only_learning && run.records > 0) {
		run.ways.only_learning = false;
		run.ways.warmed = true;
		return;
	}
	const bool asked_short = run.ways.answers_on && run.ways.short_first;
	const bool tried_common = !run.ways.answers_on && run.ways.common_first;
	judge(&run.ways.answers_on, &run.ways.answers_rest, run.tally.misses <= run.records / ANSWER_MISS_SHARE,
	      ANSWER_REST_BLOCKS);
	if (asked_short)
		judge(&run.ways.short_first, &run.ways.short_first_rest, run.tally.long_texts <= run.records / LONG_TEXT_SHARE,
		      SHORT_FIRST_REST_BLOCKS);
	if (tried_common)
		judge(&run.ways.common_first, &run.ways.common_first_rest,
		      run.tally.other_forms <= run.records / OTHER_FORM_SHARE, COMMON_FIRST_REST_BLOCKS);
	run.ways.warmed = run.ways.warmed || run.records > 0;
}

// The hot loop. The candidates of a chunk are found first, in one go
// without branches, so that the loop over them meets few surprises: each
// stands where a piece begins, and is a record start when the whole
// prefix is there. Locals stand in for the run's fields while it goes.
// NEAR_END: the record starts lie so near the end of what is at hand
// that fewer bytes than the far path reads may follow them; their codes are
// read by the way that asks how many bytes there are, without the
// answers.
template <code_way WAY, bool NEAR_END>
[[gnu::always_inline]] inline bool visit_record_starts(size_t stop)
{
	static_assert(!NEAR_END || WAY == COMMON_FORM_FIRST);
	const char *data = run.data;
	const size_t end = run.end;
	size_t region = run.region;
	bool selecting = run.selecting;
	size_t records = 0;
	code_tally tally = {};
	// Inlined whole, like everything on this path: compiled apart, the
	// visit would miss the wide pass's instructions.
	bool ok = each_candidate<RECORD_START>(stop, [&](size_t p) __attribute__((always_inline)) {
		if (!has_prefix<RECORD_START>(data + p))
			return true;
		if (selecting && !emit(run.data + region, p - region))
			return false;
		region = p;
		records++;
		const size_t text = p + RECORD_START.len;
		selecting = NEAR_END ? record_code_selected<WAY>(data + text, end - text, &tally)
		                     : far_code_selected<WAY>(data + text, data + end, &tally);
		return true;
	});
	run.region = region;
	run.selecting = selecting;
	run.records += records;
	if constexpr (!NEAR_END)
		records_read_by_way[WAY] += records;
	run.tally.misses += tally.misses;
	run.tally.long_texts += tally.long_texts;
	run.tally.other_forms += tally.other_forms;
	return ok;
}

// The few record starts after far_from (below), compiled once.
[[gnu::noinline]] bool near_end_record_starts(size_t stop)
{
	return visit_record_starts<COMMON_FORM_FIRST, true>(stop);
}

template <code_way WAY>
[[gnu::always_inline]] inline bool record_pass(size_t stop)
{
	// Records that start before far_from have the bytes that the far path
	// reads (FAR_CODE_TEXT) at hand, so that the hot loop need not ask how
	// many bytes are left: it stops there, and the few records after it
	// take the slow way. None has where fewer bytes than that are at hand
	// in all.
	constexpr size_t FAR = RECORD_START.len + FAR_CODE_TEXT;
	const size_t far_from = run.end >= FAR ? run.end - FAR + 1 : 0;
	return visit_record_starts<WAY, false>(stop < far_from ? stop : far_from) &&
	       (stop <= far_from || near_end_record_starts(stop));
}

// The record pass is compiled twice: for the base instruction set, and
// for processors with AVX2 and BMI2, where the search uses AVX2 too.
// There the compiler reads a code's text in fewer instructions: vector
// operations that keep their operands, shifts by any register, and bit
// operations in one step each.
#if defined(__x86_64__) && defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
#define HAVE_WIDE_RECORD_PASS 1
template <code_way WAY>
[[gnu::target("avx2,bmi,bmi2")]] bool wide_record_pass(size_t stop)
{
	return record_pass<WAY>(stop);
}

bool has_wide_record_pass()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
const bool wide_record_pass_works = has_wide_record_pass();
#endif

template <code_way WAY>
bool any_record_pass(size_t stop)
{
#ifdef HAVE_WIDE_RECORD_PASS
	// With the wider searches, so that the tests that try each search try
	// each record pass too.
	if (scan_level >= SCAN_AVX2 && wide_record_pass_works)
		return wide_record_pass<WAY>(stop);
#endif
	return record_pass<WAY>(stop);
}

// Searches what the buffer holds up to stop.
bool search_to(size_t stop)
{
	if (run.in_header && !header_pass(stop))
		return false;
	if (run.in_header)
		return true;
	if (!run.ways.answers_on)
		return run.ways.common_first ? any_record_pass<COMMON_FORM_FIRST>(stop) : any_record_pass<ANY_FORM>(stop);
	return run.ways.short_first ? any_record_pass<SHORT_ANSWER_FIRST>(stop) : any_record_pass<WHOLE_KEY_ANSWER>(stop);
}

// Where the last piece of the buffer starts, which may not be whole yet;
// run.end when the buffer ends with a whole one. The search has passed
// run.end - PIECE_MAX, so that piece starts after run.scan, or else at
// or before it, and then run.scan is returned: nothing after it is sure.
size_t last_piece_start()
{
	const size_t left = run.end - run.scan;	// at most PIECE_MAX
	const void *nl = memrchr(run.data + run.scan - 1, '\n', left + 1);
	size_t start;
	if (nl != nullptr)
		start = static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1;
	else if (run.cut <= left)
		start = run.scan + run.cut;
	else
		return run.scan;
	return run.end - start == PIECE_MAX ? run.end : start;
}

// Searches up to stop; the ways of reading codes are judged where the
// search passes trial_end, unless *judged says they were.
bool search_judging(size_t stop, size_t trial_end, bool *judged)
{
	if (!*judged && trial_end < stop) {
		if (!search_to(trial_end))
			return false;
		judge_code_ways();
		*judged = true;
	}
	return search_to(stop);
}

// Searches the buffer as far as the pieces in it are whole: every byte
// before the last piece has its fate known, and is written before the
// next read, which may wait for a slow writer. First the search goes to
// where no piece can reach past the end, then to the last piece's start.
bool search_buffer()
{
	wake_code_ways();
	const size_t trial_end = run.ways.warmed ? run.scan + CODE_WAY_TRIAL : run.end;
	bool judged = false;
	const size_t sure = run.at_eof ? run.end : run.end > PIECE_MAX ? run.end - PIECE_MAX : 0;
	if (!search_judging(sure, trial_end, &judged))
		return false;
	if (!run.at_eof) {
		const size_t last = last_piece_start();
		if (last != run.scan) {
			if (!search_judging(last, trial_end, &judged))
				return false;
			// A piece starts there: the next search begins with it.
			// Where fewer bytes than a prefix were left before the end,
			// the search did not follow the cuts so far.
			run.scan = last;
			run.cut = 0;
		}
	}
	if (!judged)
		judge_code_ways();
	return true;
}

// A failed read ends the input after the last piece that was read whole;
// only the piece it cut short is dropped.
void end_at_last_whole_piece()
{
	run.read_error = errno;
	// The search has not yet passed the start of what is at hand: the
	// last line end there or just before, or else the next cut of the
	// line, which run.cut counts from there, tells where the last piece
	// starts.
	const void *nl = memrchr(run.data - 1, '\n', run.end + 1);
	size_t piece_start = run.cut % PIECE_MAX;	// PIECE_MAX: one starts here too
	if (nl != nullptr)
		piece_start = static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1;
	run.end = piece_start <= run.end ? run.end - (run.end - piece_start) % PIECE_MAX : 0;
	run.at_eof = true;
}

// Writes or drops everything before the place where the search stopped,
// keeps the rest, and reads more after it.
bool next_block(filter_status *status)
{
	const size_t keep_from = run.scan;
	if ((run.in_header || run.selecting) && !emit(run.data + run.region, keep_from - run.region)) {
		*status = FILTER_WRITE_FAILED;
		return false;
	}
	if (!flush_pending()) {
		*status = FILTER_WRITE_FAILED;
		return false;
	}
	// The byte before goes along: the search asks whether a line end
	// stands before each place, the first one too. At most PIECE_MAX are
	// kept: the search always gets to end - PIECE_MAX or past.
	size_t kept = run.end - keep_from;
	char *tail = read_buffer + READ_AREA - kept;
	memmove(tail - 1, run.data + keep_from - 1, kept + 1);
	run.data = tail;
	run.end = kept;
	run.region = run.scan = 0;	// run.cut stays: it counts from scan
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
	// read(2) gives at most READ_BLOCK_SIZE, which fits after READ_AREA.
	run.end += static_cast<size_t>(n);
	run.read_total += static_cast<uint64_t>(n);
	return true;
}

// The first steps of every run, and of every thread of a split one: the
// answers that it learns start on, and nothing is pending.
void start_run(const input_source *in, const output_sink *out)
{
	run = filter_run{};
	out_used = 0;
	block_open = false;
	run.ways.answers_on = run.ways.short_first = run.ways.common_first = true;
	run.in = in;
	run.out = out;
	run.data = read_buffer + READ_AREA;
}

bool may_split();
filter_status split_rest();

// Reads, searches and writes a block at a time, from the first read to
// the end of the input.
filter_status read_through()
{
	filter_status status = FILTER_DONE;
	if (!next_block(&status))
		return status;
	for (;;) {
		if (!search_buffer())
			return FILTER_WRITE_FAILED;
		// A terminal can be read past an end of input: one that comes in
		// the header ends it, and the records follow from a fresh line.
		if (run.at_eof && run.in_header && run.in->more_after_end && run.read_error == 0) {
			run.at_eof = false;
			if (!end_header(run.end))
				return FILTER_WRITE_FAILED;
		}
		if (run.at_eof)
			break;
		if (may_split())
			return split_rest();
		if (!next_block(&status))
			return status;
	}
	// Input that never ended its header still gets the empty line.
	if (run.in_header ? !end_header(run.end)
	                  : run.selecting && !emit(run.data + run.region, run.end - run.region))
		return FILTER_WRITE_FAILED;
	if (!flush_pending())
		return FILTER_WRITE_FAILED;
	errno = run.read_error;
	return run.read_error != 0 ? FILTER_READ_FAILED : FILTER_DONE;
}

// A listing in a regular file, read by several threads at once.
//
// Where the rest of the input is a regular file of a known length, it is
// cut into chunks of filter_split.range bytes, and thread k % workers
// filters range k, the one that starts in chunk k, while the others
// filter theirs: it reads its range itself (read_at), into its own
// buffer, output block and tables, then waits for its turn, when the
// ranges before it are all written, writes, and passes the turn on.
//
// So that a range's records do not depend on the ranges before it, a
// range starts at the first line start in its chunk, where a piece starts
// whatever came before, and runs to the first line start at or after the
// next chunk's start, where the next range starts; a chunk without a line
// start has no range, and the range before runs on through it. The first
// range starts where the run was when it split, at a piece start: it
// splits only where the search stopped at one, as it does at the end of
// every block of a file but a short one.
// The one thing a range takes from the ones before is whether the
// record at its start is selected: the bytes before its first record
// start, its lead, belong to that record, and are written first, at its
// turn, when the range before ended selecting.
//
// A range is read in one go when it ends within filter_split.lookahead
// bytes past its chunk. Where a longer line runs on past the chunk, the
// range waits for its turn first, and is then read a block at a time as a
// stream that ends after that line.
//
// A failed read ends the input at the start of its range, after the last
// piece read whole, and a failed write ends the run; a range that reads
// short (the file was cut meanwhile) ends the input where it ended.
// Whatever ends the run early, the ranges after it write nothing.

struct split_run {
	const input_source *in;
	const output_sink *out;
	uint64_t from;	// where the first range starts, a piece start
	uint64_t end;	// the stream's length
	size_t range, lookahead;
	size_t ranges;
	// The C library's, not the C++ one's: those alone would have the
	// program load the C++ library, which took 1.3 MiB more memory at
	// every start.
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
	// What the lock guards: whether the threads may start (workers is
	// final), the range whose output goes next and whether the record at
	// its start is selected, and what ended the run early. The turn and
	// the stop are also read without it, by a thread that waits for them.
	bool started;
	unsigned workers;
	code_ways ways;	// as the run's own thread had chosen them when it split
	std::atomic<size_t> turn;
	bool selecting;
	std::atomic<bool> stopped;
	filter_status status;
	int error;
	uint64_t ended_at;	// where the input ended, when a range read short
};

// Waits until range k may write, and tells whether the record at its
// start is selected. False where the run has ended: then it writes nothing.
//
// It looks for a while before it sleeps, yielding the processor between
// looks to any other thread that wants it: the turns come one after
// another as fast as the ranges are written, and a sleeping thread woken
// for each took so long to wake on a virtual machine that the writes,
// which wait on each other, kept half the threads idle. Spinning instead
// of yielding made as many runs at once as there are processors take 2.7
// times as long as runs that never split; yielding, 1.35 times.
constexpr unsigned TURN_LOOKS = 1 << 11;	// about a millisecond, alone on a processor

bool wait_turn(split_run &s, size_t k, bool *selecting)
{
	const auto ready = [&] { return s.turn.load(std::memory_order_acquire) == k || s.stopped.load(); };
	for (unsigned look = 0; look < TURN_LOOKS && !ready(); look++)
		sched_yield();
	if (!ready()) {
		pthread_mutex_lock(&s.lock);
		while (!ready())
			pthread_cond_wait(&s.changed, &s.lock);
		pthread_mutex_unlock(&s.lock);
	}
	*selecting = s.selecting;
	return !s.stopped.load();
}

void pass_turn(split_run &s, size_t k, bool selecting)
{
	pthread_mutex_lock(&s.lock);
	s.selecting = selecting;
	s.turn.store(k + 1, std::memory_order_release);
	pthread_mutex_unlock(&s.lock);
	pthread_cond_broadcast(&s.changed);
}

// Ends the run early; the first reason given is the one that counts.
void stop_split(split_run &s, filter_status status, int error, uint64_t ended_at)
{
	pthread_mutex_lock(&s.lock);
	if (!s.stopped.load()) {
		s.stopped.store(true);
		s.status = status;
		s.error = error;
		s.ended_at = ended_at;
	}
	pthread_mutex_unlock(&s.lock);
	pthread_cond_broadcast(&s.changed);
}

// The first write of a range waits for its turn, and writes the lead
// first when the record at the range's start is selected.
bool take_turn()
{
	bool selecting;
	if (!wait_turn(*run.split, run.range, &selecting))
		return false;
	run.awaiting_turn = false;
	run.lead_selected = selecting;
	return !selecting || write_all(*run.out, run.lead, run.lead_len);
}

// Reads len bytes at `at`, fewer only where the stream ends first.
ssize_t read_fully_at(const input_source &in, char *buf, size_t len, uint64_t at)
{
	size_t got = 0;
	while (got < len) {
		const ssize_t n = in.read_at(in.context, buf + got, len - got, at + got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(got);
}

// A long range, read as a stream: from `at` on, up to and with the first
// line end at or after ends_after - 1, or to the end.
struct range_reader {
	const input_source *in;
	uint64_t at, ends_after, end;
	bool done;	// the line end was read
	bool cut_short;	// the stream ended before `end`
};

ssize_t read_range(void *context, char *buf, size_t len)
{
	auto *r = static_cast<range_reader *>(context);
	if (r->done || r->at >= r->end)
		return 0;
	if (len > r->end - r->at)
		len = static_cast<size_t>(r->end - r->at);
	ssize_t n = r->in->read_at(r->in->context, buf, len, r->at);
	if (n <= 0) {
		r->cut_short = n == 0;
		return n;
	}
	if (r->at + static_cast<uint64_t>(n) >= r->ends_after) {
		const size_t from = r->ends_after - 1 > r->at ? static_cast<size_t>(r->ends_after - 1 - r->at) : 0;
		if (const void *nl = memchr(buf + from, '\n', static_cast<size_t>(n) - from)) {
			n = static_cast<const char *>(nl) - buf + 1;
			r->done = true;
		}
	}
	r->at += static_cast<uint64_t>(n);
	return n;
}

// Sets the run out on a range at data, the whole range at hand.
void begin_range(split_run &s, size_t k, char *data, size_t len)
{
	run.data = data;
	run.end = len;
	run.at_eof = true;
	run.cut = 0;
	run.in_header = false;
	run.selecting = false;
	run.region = run.scan = 0;
	run.pending_count = 0;
	run.pending_end = nullptr;
	run.read_error = 0;
	out_used = 0;
	block_open = false;
	run.split = &s;
	run.range = k;
	run.awaiting_turn = true;
}

// Filters a range that is at hand whole, from data on; false where the
// run ended.
bool filter_range(split_run &s, size_t k, char *data, size_t len)
{
	begin_range(s, k, data, len);
	const size_t first = next_piece_with<RECORD_START>(run.end);
	run.scan = 0;
	run.cut = 0;
	run.lead = run.data;
	run.lead_len = first == NO_PIECE ? run.end : first;
	if (!search_buffer() || (run.selecting && !emit(run.data + run.region, run.end - run.region)) ||
	    !flush_pending()) {
		stop_split(s, FILTER_WRITE_FAILED, errno, 0);
		return false;
	}
	// A range without a record start is the lead whole.
	pass_turn(s, k, first == NO_PIECE ? run.lead_selected : run.selecting);
	return true;
}

// Filters a long range, from `start` on, after its turn; before is the
// byte before it.
bool filter_long_range(split_run &s, size_t k, uint64_t start, uint64_t ends_after, char before)
{
	bool selecting;
	if (!wait_turn(s, k, &selecting))
		return false;
	range_reader r{s.in, start, ends_after, s.end, false, false};
	const input_source source{read_range, &r};
	const code_ways ways = run.ways;
	start_run(&source, s.out);
	run.ways = ways;
	run.data[-1] = before;
	run.selecting = selecting;
	const filter_status status = read_through();
	if (status != FILTER_DONE) {
		stop_split(s, status, errno, 0);
		return false;
	}
	if (r.cut_short) {
		stop_split(s, FILTER_DONE, 0, r.at);
		return false;
	}
	pass_turn(s, k, run.selecting);
	return true;
}

constexpr uint64_t NO_LINE_START = UINT64_MAX;

// Filters range k, the one that starts in chunk k; false where the run
// ended.
bool split_range(split_run &s, size_t k)
{
	const uint64_t chunk = s.from + k * s.range;
	const uint64_t chunk_end = s.end - chunk > s.range ? chunk + s.range : s.end;
	const uint64_t want_end = s.end - chunk_end > s.lookahead ? chunk_end + s.lookahead : s.end;
	// From the byte before the chunk on: a line end there starts a line.
	char *const held = read_buffer + READ_AREA - 1;
	const ssize_t n = read_fully_at(*s.in, held, static_cast<size_t>(want_end - (chunk - 1)), chunk - 1);
	bool selecting;
	if (n < 0) {
		const int error = errno;
		if (wait_turn(s, k, &selecting))
			stop_split(s, FILTER_READ_FAILED, error, 0);
		return false;
	}
	const uint64_t have_end = chunk - 1 + static_cast<uint64_t>(n);
	const uint64_t end = have_end < want_end ? have_end : s.end;	// as far as this range knows
	// The first line start in [from, to), each after a line end that was read.
	const auto line_start_in = [&](uint64_t from, uint64_t to) {
		if (to > have_end + 1)
			to = have_end + 1;
		if (from >= to)
			return NO_LINE_START;
		const char *look = held + (from - chunk);
		const void *nl = memchr(look, '\n', static_cast<size_t>(to - from));
		return nl != nullptr ? from + static_cast<uint64_t>(static_cast<const char *>(nl) - look) : NO_LINE_START;
	};
	const uint64_t start = k == 0 ? chunk : line_start_in(chunk, chunk_end < end ? chunk_end : end);
	if (start == NO_LINE_START || start >= end) {
		if (!wait_turn(s, k, &selecting))
			return false;
		if (end < s.end) {
			stop_split(s, FILTER_DONE, 0, end);
			return false;
		}
		pass_turn(s, k, selecting);
		return true;
	}
	char *const data = held + (start - (chunk - 1));
	const uint64_t next = chunk_end >= end ? end : line_start_in(chunk_end, have_end + 1);
	if (next == NO_LINE_START && have_end < end)
		return filter_long_range(s, k, start, chunk_end, data[-1]);
	const uint64_t stop = next == NO_LINE_START ? end : next;
	if (!filter_range(s, k, data, static_cast<size_t>(stop - start)))
		return false;
	if (stop == end && end < s.end) {
		stop_split(s, FILTER_DONE, 0, end);
		return false;
	}
	return true;
}

void filter_ranges(split_run &s, unsigned worker)
{
	for (size_t k = worker; k < s.ranges; k += s.workers)
		if (!split_range(s, k))
			break;
}

// What a thread that filters a part of the listing has of its own, in
// memory mapped for it: it comes as NULs, and the thread's own first
// touch of each page maps it, while the others go on. Tables in the
// thread's own storage would be cleared page by page by the thread that
// starts it, before it starts: that took 0.8 ms for each thread.
struct worker_memory {
	filter_buffers buffers;
	answer_tables answers;
	bool answers_kept;	// by the last run: cleared before the next
	code_table used;	// the codes it marked, left for the run's own thread
};

struct split_worker {
	split_run *split;
	unsigned index;
	worker_memory *memory;
};

void *split_thread(void *arg)
{
	const split_worker &w = *static_cast<split_worker *>(arg);
	split_run &s = *w.split;
	pthread_mutex_lock(&s.lock);
	while (!s.started)
		pthread_cond_wait(&s.changed, &s.lock);
	pthread_mutex_unlock(&s.lock);
	read_buffer = w.memory->buffers.read;
	out_block = w.memory->buffers.out;
	if (w.memory->answers_kept)
		memset(&w.memory->answers, 0, sizeof w.memory->answers);
	use_answer_tables(&w.memory->answers);
	start_run(s.in, s.out);
	// The ways the run chose before it split, so that a listing whose
	// answers do not pay does not fill this thread's tables first. Where
	// they do, its first range only learns them: it would find most texts
	// new, and judge them as though they did not pay.
	run.ways = s.ways;
	run.ways.warmed = false;
	run.ways.only_learning = run.ways.answers_on;
	filter_ranges(s, w.index);
	w.memory->answers_kept = answers_kept;
	memcpy(w.memory->used, used_codes, sizeof used_codes);
	return nullptr;
}

// A range and its lookahead must fit in a read block.
bool split_plan_fits()
{
	return filter_split.range != 0 && filter_split.lookahead <= READ_BLOCK_SIZE &&
	       filter_split.range <= READ_BLOCK_SIZE - filter_split.lookahead;
}

// How many of the processors that the run may use no other task is
// running on, as far as /proc/loadavg tells (its fourth field counts the
// tasks running now, this one among them): where many listings are
// filtered at once, a run for each processor, none is, and threads would
// only take turns with the other runs.
unsigned idle_processors(unsigned processors)
{
	const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return processors;
	char text[128];	// five short numbers
	const ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	unsigned running;
	if (n <= 0)
		return processors;
	text[n] = '\0';
	if (sscanf(text, "%*s %*s %*s %u/", &running) != 1 || running == 0)
		return processors;
	const unsigned others = running - 1;
	return others >= processors ? 1 : processors - others;
}

unsigned split_workers()
{
	unsigned workers = filter_split.workers;
	if (workers == 0) {
		cpu_set_t cpus;
		workers = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
		workers = idle_processors(workers);
	}
	return workers < MAX_SPLIT_WORKERS ? workers : MAX_SPLIT_WORKERS;
}

// The memory of each worker but the run's own thread, mapped when first
// needed and kept for the runs after.
worker_memory *worker_memories[MAX_SPLIT_WORKERS];

worker_memory *memory_of_worker(unsigned index)
{
	if (worker_memories[index] == nullptr) {
		void *memory = mmap(nullptr, sizeof(worker_memory), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (memory != MAP_FAILED)
			worker_memories[index] = static_cast<worker_memory *>(memory);
	}
	return worker_memories[index];
}

// The threads are started with the run, where the input may be worth
// splitting, so that they are ready by the time the header is read; they
// wait until the run splits or ends. Starting them took about a tenth of
// a millisecond each.
struct split_threads {
	pthread_t ids[MAX_SPLIT_WORKERS];
	split_worker workers[MAX_SPLIT_WORKERS];
	unsigned count;	// started, the run's own thread not counted
};

void start_split_threads(split_run &s, split_threads &t, const input_source &in, const output_sink &out)
{
	t.count = 0;
	if (in.read_at == nullptr || in.length(in.context) < filter_split.min_left || !split_plan_fits())
		return;
	s.in = &in;
	s.out = &out;
	const unsigned wanted = split_workers();
	for (unsigned i = 1; i < wanted; i++) {
		worker_memory *memory = memory_of_worker(i);
		if (memory == nullptr)
			break;
		t.workers[i] = split_worker{&s, i, memory};
		if (pthread_create(&t.ids[i], nullptr, split_thread, &t.workers[i]) != 0)
			break;
		t.count++;
	}
}

// Lets the threads go: on the ranges where the run split, or to their
// end where it did not.
void release_split_threads(split_run &s, const split_threads &t)
{
	pthread_mutex_lock(&s.lock);
	s.workers = t.count + 1;
	s.started = true;
	pthread_mutex_unlock(&s.lock);
	pthread_cond_broadcast(&s.changed);
}

// Waits for the threads' end, and marks the codes they marked: only then,
// as this thread marks its own meanwhile, and merging them while it did
// could write back a byte it had just set.
void join_split_threads(const split_threads &t)
{
	for (unsigned i = 1; i <= t.count; i++) {
		pthread_join(t.ids[i], nullptr);
		const code_table &used = t.workers[i].memory->used;
		for (size_t c = 0; c < CODE_TABLE_BYTES; c++)
			used_codes[c] |= used[c];
	}
}

// Whether the rest of the input is worth splitting, at the end of a block.
bool may_split()
{
	if (run.prepared == nullptr || run.in_header)
		return false;
	const uint64_t length = run.in->length(run.in->context);
	const uint64_t from = run.read_total - (run.end - run.scan);
	return from >= 1 && run.cut == 0 && length > run.read_total && length - run.read_total >= filter_split.min_left;
}

// Filters the rest of the input, from run.scan on, split between the
// threads, this one among them, with the answers it learnt so far.
filter_status split_rest()
{
	if (run.selecting && !emit(run.data + run.region, run.scan - run.region))
		return FILTER_WRITE_FAILED;
	if (!flush_pending())
		return FILTER_WRITE_FAILED;
	// This thread's run is set out anew for each range it filters.
	prepared_split &prepared = *run.prepared;
	split_run &s = *prepared.split;
	s.from = run.read_total - (run.end - run.scan);
	s.ways = run.ways;
	s.selecting = run.selecting;
	s.end = run.in->length(run.in->context);
	s.range = filter_split.range;
	s.lookahead = filter_split.lookahead;
	s.ranges = static_cast<size_t>((s.end - s.from + s.range - 1) / s.range);
	release_split_threads(s, *prepared.threads);
	filter_ranges(s, 0);
	join_split_threads(*prepared.threads);
	prepared.joined = true;
	if (s.stopped.load() && s.status != FILTER_DONE) {
		errno = s.error;
		return s.status;
	}
	// Left where a stream read to its end is left.
	(void)s.in->move_to(s.in->context, s.stopped.load() ? s.ended_at : s.end);
	return FILTER_DONE;
}

} // namespace

split_plan filter_split = DEFAULT_SPLIT;

filter_status run_filter(const input_source &in, const output_sink &out)
{
	forget_answers();
	split_run split{};
	split_threads threads;
	start_split_threads(split, threads, in, out);
	prepared_split prepared{&split, &threads, false};
	start_run(&in, &out);
	if (threads.count > 0)
		run.prepared = &prepared;
	run.data[-1] = '\n';	// the start of the input is a line start
	run.in_header = true;
	const filter_status status = read_through();
	if (threads.count > 0 && !prepared.joined) {
		release_split_threads(split, threads);	// with no ranges
		join_split_threads(threads);
	}
	return status;
}
