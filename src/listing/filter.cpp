#include "listing/filter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "listing/code.h"
#include "listing/filter_run.h"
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
//
// A listing in a large regular file is split between threads once its
// header has ended (split.cpp): each filters parts of it with the steps
// here, in a run of its own (filter_run.h).

namespace filter_internals {

char line_end[SMALL_PIECE] = "\n";	// one byte of it is written

constinit thread_local filter_run run{};
filter_buffers program_buffers;
constinit thread_local char *read_buffer = program_buffers.read;
constinit thread_local char *out_block = program_buffers.out;
constinit thread_local size_t out_used{};

// The small pieces copied into the block one after another make one
// pending piece. While it is open, the last pending piece is that one,
// and its length is set only when it closes, from where it starts in the
// block: each small piece copied then costs one count kept, not three.
constinit thread_local bool block_open{};
constinit thread_local size_t block_from{};

void close_block()
{
	if (!block_open)
		return;
	block_open = false;
	run.pending[run.pending_count - 1].iov_len = out_used - block_from;
	run.pending_end = out_block + out_used;
}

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

constinit thread_local uint64_t candidate_masks[CHUNK_GROUPS]{};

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
	if (!write_decided()) {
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
	if (run.in_header ? !end_header(run.end) : !emit_region(run.end))
		return FILTER_WRITE_FAILED;
	if (!flush_pending())
		return FILTER_WRITE_FAILED;
	errno = run.read_error;
	return run.read_error != 0 ? FILTER_READ_FAILED : FILTER_DONE;
}

bool emit_region(size_t to) { return !run.selecting || emit(run.data + run.region, to - run.region); }

bool write_decided()
{
	return (run.in_header ? emit(run.data + run.region, run.scan - run.region) : emit_region(run.scan)) &&
	       flush_pending();
}

void start_part(char *data, size_t len)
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
}

// The search moves on as it looks: it is set back to the start.
size_t first_record_start()
{
	const size_t scan = run.scan, cut = run.cut;
	const size_t first = next_piece_with<RECORD_START>(run.end);
	run.scan = scan;
	run.cut = cut;
	return first;
}

} // namespace filter_internals

filter_status run_filter(const input_source &in, const output_sink &out)
{
	using namespace filter_internals;
	forget_answers();
	start_run(&in, &out);
	run.data[-1] = '\n';	// the start of the input is a line start
	run.in_header = true;
	return read_through_split(in, out);
}
