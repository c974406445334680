#include "listing/filter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
#include <emmintrin.h>
#endif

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
// The tail is less than a piece, and the byte before it is kept too.
static_assert(READ_AREA >= PIECE_MAX + 1);
static_assert(SCAN_PIECE_MAX == PIECE_MAX);
alignas(4096) char read_buffer[READ_AREA + READ_BLOCK_SIZE];
char line_end[] = "\n";

struct filter_run {
	const input_source *in;
	const output_sink *out;
	char *data;	// the bytes at hand: the carried tail, then the last read
	size_t end;	// how many there are
	bool at_eof;
	uint64_t base;	// stream offset of data[0]
	// How far from scan the next cut of a long line stands: a piece
	// starts there unless a line end comes first.
	size_t cut;
	bool in_header;
	bool selecting;
	size_t region;	// where the bytes not yet copied or skipped begin
	size_t scan;	// where the search for the next prefix goes on
	iovec pending[MAX_PENDING];	// emit flushes before it would overflow
	int pending_count;
	int read_error;	// errno of the read that failed, or 0
	bool answers_on;	// whether records look their codes up first
	unsigned answers_rest;	// blocks to go before they are tried again
};

filter_run run;

// Writes every pending piece.
bool flush_pending()
{
	int count = run.pending_count;
	run.pending_count = 0;
	return write_pieces(*run.out, run.pending, count);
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

// End of the piece that starts at p; the whole piece is in the buffer.
size_t piece_end(size_t p)
{
	size_t look = run.end - p < PIECE_MAX ? run.end - p : PIECE_MAX;
	const void *nl = memchr(run.data + p, '\n', look);
	return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - run.data) + 1 : p + look;
}

uint64_t candidate_masks[CHUNK_GROUPS];

// Calls visit(p) for every candidate of the prefix from run.scan up to
// stop, in order, a chunk at a time, until visit returns false. Every
// candidate stands where a piece begins: run.cut follows the cuts of long
// lines from one chunk to the next. run.scan moves on past each chunk that
// has been visited whole.
template <size_t LEN, typename Visit>
[[gnu::always_inline]] inline bool each_candidate(size_t stop, const char *prefix, Visit visit)
{
	const char *data = run.data;
	while (run.scan < stop) {
		const char *reached;
		uint64_t summary = find_candidates<LEN>(data + run.scan, data + stop, data + run.end, prefix,
		                                        candidate_masks, &reached, &run.cut);
		for (; summary != 0; summary &= summary - 1) {
			size_t g = static_cast<size_t>(__builtin_ctzll(summary));
			size_t at = run.scan + 64 * g;
			for (uint64_t mask = candidate_masks[g]; mask != 0; mask &= mask - 1)
				if (!visit(at + static_cast<size_t>(__builtin_ctzll(mask))))
					return false;
		}
		run.scan = static_cast<size_t>(reached - data);
	}
	return true;
}

constexpr size_t NO_PIECE = SIZE_MAX;

// The next header-end piece in [run.scan, stop), or NO_PIECE with the
// search moved on to stop.
size_t next_header_end(size_t stop)
{
	size_t found = NO_PIECE;
	each_candidate<HEADER_END_LEN>(stop, HEADER_END, [&](size_t p) {
		if (memcmp(run.data + p, HEADER_END, HEADER_END_LEN) != 0)
			return true;
		found = p;
		return false;
	});
	return found;
}

bool header_pass(size_t stop)
{
	size_t p = next_header_end(stop);
	if (p == NO_PIECE)
		return true;
	size_t pe = piece_end(p);
	run.in_header = false;
	// The search goes on after the piece, where the next one begins.
	run.scan = pe;
	run.cut = 0;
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

// How many bytes from text on, of len, are c: 16 at a time where SSE2
// is there, as a run of them may fill most of a piece.
size_t span_of(const char *text, size_t len, char c)
{
	size_t i = 0;
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	const __m128i want = _mm_set1_epi8(c);
	for (; i + 16 <= len; i += 16) {
		__m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
		unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
		if (same != 0xffff)
			return i + static_cast<size_t>(__builtin_ctz(~same));
	}
#endif
	while (i < len && text[i] == c)
		i++;
	return i;
}

// Reads a code that is not of the common form with the number reader,
// first passing over long runs that the reader would take a byte at a
// time, where that cannot change the number: spaces at the start, and
// any other blanks, which the reader skips, and then, with no sign,
// leading zeros but the last two (00 opens no 0x, and the digits that
// remain have the same value). A run of either costs no more than text.
bool read_long_code(const char *text, size_t len, int32_t *code)
{
	size_t i = span_of(text, len, ' ');
	while (i < len && is_blank_byte(static_cast<unsigned char>(text[i])))
		i++;
	const size_t zeros = span_of(text + i, len - i, '0');
	if (zeros > 2)
		i += zeros - 2;
	size_t taken;
	return read_number(text + i, len - i, 16, code, &taken);
}

// Hexadecimal digit values, NOT_HEX for the other bytes: `any` for every
// digit, `first` for the first digit of the common form, which has NOT_HEX
// for 0 too, as a 0 could open a 0x: one look-up tells both. The two sit
// side by side, so that one address reaches both.
constexpr unsigned char NOT_HEX = NOT_A_DIGIT;
struct hex_tables {
	unsigned char any[256];
	unsigned char first[256];
	constexpr hex_tables() : any(), first()
	{
		for (int c = 0; c < 256; c++) {
			any[c] = hex_digit_value(c);
			first[c] = c == '0' ? NOT_HEX : any[c];
		}
	}
};
constexpr hex_tables hex_digits;

// The common form of a code: one to eight digits right after the prefix,
// and no 0x among them. It is read here by the number reader's rules, digit by
// digit: codes of a listing mostly have the same length, so the loop's
// end is foreseen, and it costs less than the reader's vector shortcut.
// It reads at most SHORT_CODE_DIGITS + 1 bytes of text, all of which the
// caller must have. False when the text is of another form.
constexpr size_t SHORT_CODE_DIGITS = 8;
constexpr size_t SHORT_CODE_REACH = RECORD_START_LEN + SHORT_CODE_DIGITS + 1;
static_assert(SHORT_CODE_REACH <= PIECE_MAX);

[[gnu::always_inline]] inline size_t read_short_code(const unsigned char *text, uint32_t *code)
{
	uint32_t value = hex_digits.first[text[0]];
	if (value == NOT_HEX) {
		// A leading 0 is a digit like any other, unless an x makes it 0x.
		if (text[0] != '0' || (text[1] | 0x20) == 'x')
			return 0;
		value = 0;
	}
	size_t i = 1;
	for (; i <= SHORT_CODE_DIGITS; i++) {
		unsigned digit = hex_digits.any[text[i]];
		if (digit == NOT_HEX)
			break;
		value = value << 4 | digit;
	}
	*code = value;
	return i <= SHORT_CODE_DIGITS ? i : 0;
}

[[gnu::always_inline]] inline void mark_code(int32_t code)
{
	// Codes outside the table are compared but never marked.
	if (code < 0 || code > 65535)
		return;
	used_codes[code >> 3] = static_cast<uint8_t>(used_codes[code >> 3] | (1u << (code & 7)));
}

// Marks a code that both tables hold and tells whether it is selected:
// the common case, with no range checks left.
static_assert(SMALL_CODE_LIMIT == 8 * sizeof used_codes);
static_assert(sizeof small_code_bits == sizeof used_codes);
[[gnu::always_inline]] inline bool mark_small_code(uint32_t code)
{
	const uint32_t byte = code >> 3;
	const unsigned bit = 1u << (code & 7);
	used_codes[byte] = static_cast<uint8_t>(used_codes[byte] | bit);
	return (small_code_bits[byte] & bit) != 0;
}

// The answers for the code texts met lately. A listing has few distinct
// codes, written the same way and followed by the same text each time, so
// most records find theirs here by their first eight bytes, without
// reading the number: codes of mixed lengths then cost no more than those
// of one length. Only texts whose number ends within the eight bytes are
// stored, so that the bytes decide the code. Codes were marked when their
// answers were stored.
struct answer {
	uint64_t text;
	bool selected;
};
constexpr unsigned ANSWER_SLOT_BITS = 12;
constexpr size_t ANSWER_SLOTS = size_t{1} << ANSWER_SLOT_BITS;
// An empty slot holds eight NULs and no selection: the answer for that
// text too, which holds no number, so that its look-up may find it.
constexpr uint64_t NO_TEXT = 0;
answer answers[ANSWER_SLOTS];

void forget_answers()
{
	for (answer &a : answers)
		a = answer{NO_TEXT, false};
}

// Texts differ most in their low bytes: the high half is folded onto them
// before the product's top bits are taken.
[[gnu::always_inline]] inline size_t answer_slot(uint64_t text)
{
	return static_cast<size_t>(((text ^ (text >> 32)) * 0x9e3779b97f4a7c15ULL) >> (64 - ANSWER_SLOT_BITS));
}

// What check_record_start does, for a record start at p, inlined into
// the hot loop: it runs once per record. The short form ends within
// SHORT_CODE_REACH bytes of p, inside the piece, so the piece's end is not
// asked for; every other form goes to the number reader. short_end is
// where a record start no longer has SHORT_CODE_REACH bytes before the end.
template <bool USE_ANSWERS>
[[gnu::always_inline]] inline bool record_selected(const char *data, size_t p, size_t short_end, size_t *misses)
{
	const char *text = data + p + RECORD_START_LEN;
	int32_t code;
	uint32_t short_code;
	if (p < short_end) {
		uint64_t word = 0;
		answer *known = nullptr;
		if (USE_ANSWERS) {
			memcpy(&word, text, sizeof word);
			known = &answers[answer_slot(word)];
			if (known->text == word)
				return known->selected;
			++*misses;
		}
		const size_t digits = read_short_code(reinterpret_cast<const unsigned char *>(text), &short_code);
		if (digits != 0) {
			bool selected;
			if (short_code < SMALL_CODE_LIMIT) {
				selected = mark_small_code(short_code);
			} else {
				code = static_cast<int32_t>(short_code);
				mark_code(code);
				selected = is_selected(code);
			}
			if (known != nullptr && digits < sizeof word)
				*known = answer{word, selected};
			return selected;
		}
	}
	if (!read_long_code(text, code_text_length(p), &code))
		return false;
	mark_code(code);
	return is_selected(code);
}

// Looking codes up only costs while the lookups mostly miss, as when
// codes seldom repeat: then the codes are read straight for a few blocks
// before the answers are tried again.
constexpr unsigned ANSWER_REST_BLOCKS = 32;

void choose_answer_use(size_t records, size_t misses)
{
	if (run.answers_on) {
		if (misses > records / 8) {
			run.answers_on = false;
			run.answers_rest = ANSWER_REST_BLOCKS;
		}
	} else if (--run.answers_rest == 0) {
		run.answers_on = true;
	}
}

// The hot loop. The candidates of a chunk are found first, in one go
// without branches, so that the loop over them meets few surprises: each
// stands where a piece begins, and is a record start when the whole
// prefix is there. Locals stand in for the run's fields while it goes.
template <bool USE_ANSWERS>
bool record_pass(size_t stop)
{
	const char *data = run.data;
	const size_t short_end = run.end >= SHORT_CODE_REACH ? run.end - SHORT_CODE_REACH + 1 : 0;
	size_t region = run.region;
	bool selecting = run.selecting;
	size_t records = 0, misses = 0;
	bool ok = each_candidate<RECORD_START_LEN>(stop, RECORD_START, [&](size_t p) {
		if (memcmp(data + p, RECORD_START, RECORD_START_LEN) != 0)
			return true;
		if (selecting && !emit(run.data + region, p - region))
			return false;
		region = p;
		records++;
		selecting = record_selected<USE_ANSWERS>(data, p, short_end, &misses);
		return true;
	});
	run.region = region;
	run.selecting = selecting;
	choose_answer_use(records, misses);
	return ok;
}

// Searches what the buffer holds up to stop.
bool search_to(size_t stop)
{
	if (run.in_header && !header_pass(stop))
		return false;
	if (run.in_header)
		return true;
	return run.answers_on ? record_pass<true>(stop) : record_pass<false>(stop);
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

// Searches the buffer as far as the pieces in it are whole: every byte
// before the last piece has its fate known, and is written before the
// next read, which may wait for a slow writer. First the search goes to
// where no piece can reach past the end, then to the last piece's start.
bool search_buffer()
{
	if (run.at_eof)
		return search_to(run.end);
	if (!search_to(run.end > PIECE_MAX ? run.end - PIECE_MAX : 0))
		return false;
	const size_t last = last_piece_start();
	if (last == run.scan)
		return true;
	if (!search_to(last))
		return false;
	// A piece starts there: the next search begins with it. Where fewer
	// bytes than a prefix were left before the end, the search did not
	// follow the cuts so far.
	run.scan = last;
	run.cut = 0;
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

// The header ran to an end of input that a terminal can read past: the
// header is done, and the record pass reads on from a fresh line.
bool end_header_and_read_on()
{
	bool ok = emit(run.data + run.region, run.end - run.region) && emit(line_end, 1);
	run.in_header = false;
	run.at_eof = false;
	run.region = run.scan = run.end;
	run.cut = 0;	// a piece starts there
	return ok;
}

// Writes or drops everything before the place where the search stopped,
// keeps the rest, and reads more after it.
bool next_block(filter_status *status)
{
	size_t cut = run.scan;
	if ((run.in_header || run.selecting) && !emit(run.data + run.region, cut - run.region)) {
		*status = FILTER_WRITE_FAILED;
		return false;
	}
	if (!flush_pending()) {
		*status = FILTER_WRITE_FAILED;
		return false;
	}
	// The byte before the cut goes along: the search asks whether a line
	// end stands before each place, the first one too.
	// At most PIECE_MAX: the search always gets to end - PIECE_MAX or past.
	size_t kept = run.end - cut;
	char *tail = read_buffer + READ_AREA - kept;
	memmove(tail - 1, run.data + cut - 1, kept + 1);
	run.data = tail;
	run.base += cut;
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
	return true;
}

} // namespace

void mark_used(int32_t code) { mark_code(code); }

bool check_record_start(const char *rest, size_t len)
{
	int32_t code;
	size_t taken;
	if (!read_number(rest, len, 16, &code, &taken))
		return false;
	mark_code(code);
	return is_selected(code);
}

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

filter_status run_filter(const input_source &in, const output_sink &out)
{
	run = filter_run{};
	forget_answers();
	run.answers_on = true;
	run.in = &in;
	run.out = &out;
	run.data = read_buffer + READ_AREA;
	run.data[-1] = '\n';	// the start of the input is a line start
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
