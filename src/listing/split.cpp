#include "listing/filter_run.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "listing/code.h"
#include "listing/used_codes.h"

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

namespace filter_internals {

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
	// How far the input was read whole: where the last range written
	// ended, or where the run's own thread had read to when it split.
	uint64_t reached;
};

// The codes a range marked first are its own once it is written.
void keep_first_marks() { first_mark_count = 0; }

// Unmarks the codes that a range which was never written marked first.
void drop_first_marks()
{
	for (size_t i = 0; i < first_mark_count; i++)
		clear_code_flag(used_codes, first_marks[i]);
	first_mark_count = 0;
}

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

// Passes the turn on from range k, written, which ended at `end`.
void pass_turn(split_run &s, size_t k, bool selecting, uint64_t end)
{
	keep_first_marks();
	pthread_mutex_lock(&s.lock);
	s.selecting = selecting;
	if (end > s.reached)
		s.reached = end;
	s.turn.store(k + 1, std::memory_order_release);
	pthread_mutex_unlock(&s.lock);
	pthread_cond_broadcast(&s.changed);
}

// Ends the run early; the first reason given is the one that counts. A
// range that ends the input, which was written, keeps its marks.
void stop_split(split_run &s, filter_status status, int error, uint64_t ended_at)
{
	if (status == FILTER_DONE)
		keep_first_marks();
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
// line end at or after ends_after - 1, or to the end. Where the file was
// cut meanwhile, it ends there, and the range whose chunk the cut falls
// in, which reads short, ends the run.
struct range_reader {
	const input_source *in;
	uint64_t at, ends_after, end;
	bool done;	// the line end was read
};

ssize_t read_range(void *context, char *buf, size_t len)
{
	auto *r = static_cast<range_reader *>(context);
	if (r->done || r->at >= r->end)
		return 0;
	if (len > r->end - r->at)
		len = static_cast<size_t>(r->end - r->at);
	ssize_t n = r->in->read_at(r->in->context, buf, len, r->at);
	if (n <= 0)
		return n;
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

// Filters a range that is at hand whole, from data on, and writes it at
// its turn; false where the run ended. *selecting: whether the record at
// its end is.
bool filter_range(split_run &s, size_t k, char *data, size_t len, bool *selecting)
{
	start_part(data, len);
	run.split = &s;
	run.range = k;
	run.awaiting_turn = true;
	const size_t first = first_record_start();
	run.lead = run.data;
	run.lead_len = first == NO_PIECE ? run.end : first;
	if (!search_buffer() || !emit_region(run.end) || !flush_pending()) {
		stop_split(s, FILTER_WRITE_FAILED, errno, 0);
		return false;
	}
	// A range without a record start is the lead whole.
	*selecting = first == NO_PIECE ? run.lead_selected : run.selecting;
	return true;
}

// Filters a long range, from `start` on, after its turn; before is the
// byte before it.
bool filter_long_range(split_run &s, size_t k, uint64_t start, uint64_t ends_after, char before)
{
	bool selecting;
	if (!wait_turn(s, k, &selecting))
		return false;
	range_reader r{s.in, start, ends_after, s.end, false};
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
	// Read to an end before the line end: the file was cut meanwhile, and
	// ends here, whatever the ranges after it read before the cut.
	if (!r.done && r.at < s.end) {
		stop_split(s, FILTER_DONE, 0, r.at);
		return false;
	}
	pass_turn(s, k, run.selecting, r.at);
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
		pass_turn(s, k, selecting, 0);
		return true;
	}
	char *const data = held + (start - (chunk - 1));
	const uint64_t next = chunk_end >= end ? end : line_start_in(chunk_end, have_end + 1);
	if (next == NO_LINE_START && have_end < end)
		return filter_long_range(s, k, start, chunk_end, data[-1]);
	const uint64_t stop = next == NO_LINE_START ? end : next;
	if (!filter_range(s, k, data, static_cast<size_t>(stop - start), &selecting))
		return false;
	// Decided before the turn is passed on: the range after it must not
	// write what it read before the file was cut.
	if (stop == end && end < s.end) {
		stop_split(s, FILTER_DONE, 0, end);
		return false;
	}
	pass_turn(s, k, selecting, stop);
	return true;
}

uint16_t program_first_marks[CODE_TABLE_LIMIT];	// the run's own thread's

// Filters this thread's ranges, noting the codes each marks first, and
// takes back those of a range it filtered but never wrote.
void filter_ranges(split_run &s, unsigned worker, uint16_t *marks)
{
	first_marks = marks;
	first_mark_count = 0;
	for (size_t k = worker; k < s.ranges; k += s.workers)
		if (!split_range(s, k))
			break;
	drop_first_marks();
	first_marks = nullptr;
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
	uint16_t first_marks[CODE_TABLE_LIMIT];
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
	// A thread the run did not need when it split, or at all, has no
	// ranges, and leaves the codes it marked, none, to be merged.
	if (w.index < s.workers) {
		read_buffer = w.memory->buffers.read;
		out_block = w.memory->buffers.out;
		if (w.memory->answers_kept)
			memset(&w.memory->answers, 0, sizeof w.memory->answers);
		use_answer_tables(&w.memory->answers);
		start_run(s.in, s.out);
		// The ways the run chose before it split, so that a listing whose
		// answers do not pay does not fill this thread's tables first.
		// Where they do, its first range only learns them: it would find
		// most texts new, and judge them as though they did not pay.
		run.ways = s.ways;
		run.ways.warmed = false;
		run.ways.only_learning = run.ways.answers_on;
		filter_ranges(s, w.index, w.memory->first_marks);
		w.memory->answers_kept = answers_kept;
	}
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
void release_split_threads(split_run &s, unsigned workers)
{
	pthread_mutex_lock(&s.lock);
	s.workers = workers;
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

// Reads the whole input, from the first read on, where it is worth it
// split between threads, which are started first.
filter_status read_through_split(const input_source &in, const output_sink &out)
{
	split_run split{};
	split_threads threads;
	start_split_threads(split, threads, in, out);
	prepared_split prepared{&split, &threads, false, 0};
	if (threads.count > 0)
		run.prepared = &prepared;
	const filter_status status = read_through();
	if (threads.count > 0 && !prepared.joined) {
		release_split_threads(split, 1);	// with no ranges
		join_split_threads(threads);
	}
	return status;
}

// Whether the rest of the input is worth splitting, at the end of a block.
// The idle processors are counted again the first time it is, as the
// threads were started blind: where many runs start at once, each finds
// the others running only by then.
bool may_split()
{
	if (run.prepared == nullptr || run.in_header)
		return false;
	const uint64_t length = run.in->length(run.in->context);
	const uint64_t from = run.read_total - (run.end - run.scan);
	if (from < 1 || run.cut != 0 || length <= run.read_total || length - run.read_total < filter_split.min_left)
		return false;
	prepared_split &prepared = *run.prepared;
	if (prepared.workers == 0) {
		const unsigned idle = split_workers();
		prepared.workers = idle < prepared.threads->count + 1 ? idle : prepared.threads->count + 1;
	}
	return prepared.workers >= 2;
}

// Filters the rest of the input, from run.scan on, split between the
// threads, this one among them, with the answers it learnt so far.
filter_status split_rest()
{
	if (!write_decided())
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
	s.reached = run.read_total;
	release_split_threads(s, prepared.workers);
	filter_ranges(s, 0, program_first_marks);
	join_split_threads(*prepared.threads);
	prepared.joined = true;
	// Left where a stream read in order would be: at its end, or where it
	// ended early, or after the last range written where a read or a write
	// failed.
	uint64_t at = s.end;
	if (s.stopped.load())
		at = s.status == FILTER_DONE && s.ended_at > s.reached ? s.ended_at : s.reached;
	(void)s.in->move_to(s.in->context, at);
	if (s.stopped.load() && s.status != FILTER_DONE) {
		errno = s.error;
		return s.status;
	}
	return FILTER_DONE;
}

} // namespace filter_internals

split_plan filter_split = DEFAULT_SPLIT;
