// kvtsel on the streams users really give it: the listing as its own
// output, non-blocking pipes that pause, a terminal, a read that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "listing/filter.h"
#include "listing_model.h"
#include "listing_shapes.h"
#include "program_model.h"
#include "run_program.h"

namespace {

const std::string SAME_FILE = "kvtsel: input file is output file\n";
const std::string READ_EIO = "kvtsel: error reading standard input: Input/output error\n";
const std::string LISTING = "head\n" + H + "gap\nminor=0x7\nseven\nminor=0x8\neight\n";
// Long enough that kvtsel writes some of its output before it reads the end.
const std::string LONG_LISTING = LISTING + "minor=0x7\n" + std::string(3000, 's') + "\nminor=0x9\nnine\n";
constexpr size_t READ_BLOCK = READ_BLOCK_SIZE;	// how much kvtsel asks for in one read
constexpr size_t PAGE = 4096;

std::string expected_output(const std::string &listing, const std::vector<int32_t> &codes)
{
	return BANNER + listing_model::model(listing, codes).out;
}

std::string temp_name()
{
	char name[] = "/tmp/kvtsel-streams-XXXXXX";
	int fd = mkstemp(name);
	EXPECT_GE(fd, 0);
	close(fd);
	return name;
}

void put_file(const std::string &name, const std::string &text)
{
	FILE *f = fopen(name.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
	fclose(f);
}

// Standard error, caught in a file.
struct caught {
	std::string name = temp_name();
	int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
	std::string text()
	{
		close(fd);
		std::string t = file_text(name);
		unlink(name.c_str());
		return t;
	}
};

struct same_file_case {
	const char *name;
	std::string content;
	int out_flags;	// how standard output is opened
	bool out_at_end = false;	// its offset moved to the file's end first
	enum { listing, hard_link, other_file } out_path = listing;
	bool refused = true;
};

void PrintTo(const same_file_case &c, std::ostream *os) { *os << c.name; }

const std::vector<same_file_case> same_file_cases = {
	{"appended", LISTING, O_WRONLY | O_APPEND},	// < f >> f
	{"appended_to_an_empty_file", "", O_WRONLY | O_APPEND},
	{"appended_through_a_hard_link", LISTING, O_WRONLY | O_APPEND, false, same_file_case::hard_link},
	{"read_write", LISTING, O_RDWR},	// < f 1<> f
	{"written_over", LISTING, O_WRONLY, false},
	// The output starts where the listing ends: nothing to read back.
	{"truncated", LISTING, O_WRONLY | O_TRUNC, false, same_file_case::listing, false},	// < f > f
	{"read_write_on_an_empty_file", "", O_RDWR, false, same_file_case::listing, false},
	{"written_after_its_end", LONG_LISTING, O_WRONLY, true, same_file_case::listing, false},
	{"appended_to_another_file", LONG_LISTING, O_WRONLY | O_APPEND, false, same_file_case::other_file, false},
};

class SameFile : public testing::TestWithParam<same_file_case> {};

// Files stay small while it runs: a kvtsel that read back its own output
// would otherwise fill the disk before it is stopped.
struct small_files {
	rlimit saved{};
	small_files()
	{
		getrlimit(RLIMIT_FSIZE, &saved);
		rlimit low = saved;
		low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, rlim_t{16} << 20);
		setrlimit(RLIMIT_FSIZE, &low);
	}
	~small_files() { setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST_P(SameFile, IsRefusedWhenKvtselWouldReadBackItsOutput)
{
	const same_file_case &c = GetParam();
	std::string name = temp_name(), other = temp_name(), link_name = name + ".link";
	put_file(name, c.content);
	put_file(other, "before\n");
	ASSERT_EQ(link(name.c_str(), link_name.c_str()), 0);
	int in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	const std::string &out_name = c.out_path == same_file_case::other_file ? other
	                              : c.out_path == same_file_case::hard_link ? link_name
	                                                                         : name;
	int out = open(out_name.c_str(), c.out_flags | O_CLOEXEC);
	ASSERT_GE(in, 0);
	ASSERT_GE(out, 0);
	if (c.out_at_end)
		lseek(out, 0, SEEK_END);
	std::string before = file_text(out_name);
	caught err;
	int status;
	{
		small_files guard;
		status = run_on_fds({"7"}, in, out, err.fd, nullptr, 3000);
	}
	std::string after = file_text(out_name);
	if (c.refused) {
		EXPECT_EQ(after, c.content);	// to the byte
		EXPECT_EQ(err.text(), SAME_FILE);
		EXPECT_EQ(status, 2);
	} else {
		// The listing is what the file held when kvtsel started.
		const std::string given = c.out_path == same_file_case::listing ? before : c.content;
		EXPECT_EQ(after, before + expected_output(given, {7}));
		EXPECT_EQ(err.text(), "");
		EXPECT_EQ(status, 0);
	}
	close(in);
	close(out);
	for (const std::string &n : {name, other, link_name})
		unlink(n.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, SameFile, testing::ValuesIn(same_file_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// A listing in a regular file is what the file held at the start: its
// messages appended to it (2>> f), which no same-file check can see, are
// not read back. A file that reports a size of 0, as procfs does, is
// read to its end, unless the messages go to it: then it was empty.
TEST(GrowingFile, IsReadAsFarAsItReachedAtTheStart)
{
	std::string name = temp_name(), out_name = temp_name();
	int in, out;
	// A listing, and an empty file, whose size of 0 counts here: it is read
	// as empty, and none of the messages is read as its header.
	for (const std::string &listing : {H + "minor=0x5\nfive\n", std::string()}) {
		put_file(name, listing);
		in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		int err = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
		out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(in, 0);
		ASSERT_GE(err, 0);
		ASSERT_GE(out, 0);
		int status;
		{
			small_files guard;
			status = run_on_fds({"5", "abc"}, in, out, err, nullptr, 3000);
		}
		EXPECT_EQ(status, 0) << "listing of " << listing.size() << " bytes";
		EXPECT_EQ(file_text(out_name), expected_output(listing, {5})) << "listing of " << listing.size() << " bytes";
		EXPECT_EQ(file_text(name), listing + "Unable to scan abc\n") << "listing of " << listing.size() << " bytes";
		for (int fd : {in, err, out})
			close(fd);
	}
	unlink(name.c_str());

	const std::string proc_text = file_text("/proc/version");
	ASSERT_FALSE(proc_text.empty());
	in = open("/proc/version", O_RDONLY | O_CLOEXEC);
	out = open(out_name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	caught errors;
	EXPECT_EQ(run_on_fds({"5"}, in, out, errors.fd, nullptr, 3000), 0);
	EXPECT_EQ(file_text(out_name), expected_output(proc_text, {5}));
	EXPECT_EQ(errors.text(), "");
	close(in);
	close(out);
	unlink(out_name.c_str());
}

// Writes text into fd a piece at a time, pausing before each, then closes it.
void feed_slowly(int fd, const std::string &text, size_t piece, int pause_ms)
{
	for (size_t at = 0; at < text.size(); at += piece) {
		std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
		size_t len = std::min(piece, text.size() - at);
		if (write(fd, text.data() + at, len) != static_cast<ssize_t>(len))
			break;
	}
	close(fd);
}

// Reads fd to its end a piece at a time, pausing before each.
void drain_slowly(int fd, std::string *into, size_t piece, int pause_ms)
{
	std::vector<char> buf(piece);
	ssize_t n;
	do {
		std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
		n = read(fd, buf.data(), piece);
		if (n > 0)
			into->append(buf.data(), static_cast<size_t>(n));
	} while (n > 0);
	close(fd);
}

struct paced_outcome {
	std::string out, err;
	int status;
	double cpu_seconds, seconds;
};

// Runs kvtsel with all three standard streams on pipes of one page, fed
// and drained with pauses, so that it must often wait for each of them.
paced_outcome run_paced(const std::vector<std::string> &args, const std::string &input, bool nonblocking)
{
	int in[2], out[2], err[2];
	for (int *p : {in, out, err}) {
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		fcntl(p[0], F_SETPIPE_SZ, static_cast<int>(PAGE));
	}
	// Only kvtsel's ends: each end of a pipe has a status of its own.
	for (int fd : {in[0], out[1], err[1]}) {
		if (nonblocking) {
			EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
		}
	}
	paced_outcome r{};
	std::thread feeder(feed_slowly, in[1], std::cref(input), 16384, 2);
	std::thread out_reader(drain_slowly, out[0], &r.out, 16384, 2);
	std::thread err_reader(drain_slowly, err[0], &r.err, 4096, 2);
	auto started = std::chrono::steady_clock::now();
	r.status = run_on_fds(args, in[0], out[1], err[1], &r.cpu_seconds, 30000);
	r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	for (int fd : {in[0], out[1], err[1]})
		close(fd);
	feeder.join();
	out_reader.join();
	err_reader.join();
	return r;
}

// About 2 MB of records of codes 0 to 15.
std::string records_listing()
{
	std::string s = "header\n" + H;
	char line[64];
	for (int i = 0; s.size() < (2u << 20); i++) {
		snprintf(line, sizeof line, "minor=0x%x\nrecord %d of code %d\n", i % 16, i, i % 16);
		s += line;
	}
	return s;
}

// A listing in a regular file large enough to be read by several threads
// at once, from wherever standard input stood: what the model writes for
// the rest of the file, the report of the codes it used, and standard
// input left at the file's end, as a run that read it in order leaves it.
TEST(LargeFile, ReadsFromWhereInputStoodToTheEnd)
{
	const std::string listing = "head\n" + H + listing_shapes::random_listing(5, 2 * DEFAULT_SPLIT.min_left);
	const std::string name = temp_name(), out_name = temp_name();
	put_file(name, listing);
	for (size_t offset : {size_t{0}, size_t{3}}) {	// 3: within the first line
		const int in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		const int out = open(out_name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
		ASSERT_GE(in, 0);
		ASSERT_GE(out, 0);
		ASSERT_EQ(lseek(in, static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
		caught errors;
		const std::vector<std::string> args = {"x1f", "5", "q"};
		const program_model::program_result want = program_model::model_run(args, listing.substr(offset));
		EXPECT_EQ(run_on_fds(args, in, out, errors.fd, nullptr, 30000), want.status) << offset;
		EXPECT_TRUE(file_text(out_name) == want.out) << offset;
		EXPECT_EQ(errors.text(), want.err) << offset;
		EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(listing.size())) << offset;
		close(in);
		close(out);
	}
	unlink(name.c_str());
	unlink(out_name.c_str());
}

TEST(NonBlocking, PausingPipesAreWaitedForWithoutSpinning)
{
	const std::string listing = records_listing();
	std::vector<std::string> args(4000, "zz");	// messages enough to fill standard error
	args.push_back("1,3,5,7,9,11,13,15");
	std::string messages;
	for (int i = 0; i < 4000; i++)
		messages += "Unable to scan zz\n";
	const std::string expected = expected_output(listing, {1, 3, 5, 7, 9, 11, 13, 15});

	paced_outcome blocking = run_paced(args, listing, false);
	paced_outcome nonblocking = run_paced(args, listing, true);
	for (const paced_outcome *o : {&blocking, &nonblocking}) {
		EXPECT_EQ(o->status, 0);
		EXPECT_TRUE(o->out == expected) << o->out.size() << " bytes out, " << expected.size() << " expected";
		EXPECT_EQ(o->err, messages);
	}
	// The pauses take a good part of a second: a run that spun through
	// them would spend about that much time on the processor.
	EXPECT_GT(nonblocking.seconds, 0.3);
	EXPECT_LT(nonblocking.cpu_seconds, 2 * blocking.cpu_seconds + 0.05)
		<< "blocking: " << blocking.cpu_seconds << " s";
}

// A pseudo-terminal whose far end the test types on, without echo.
struct terminal {
	int master = -1, slave = -1;
	char end_of_input = 4;

	terminal()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		EXPECT_GE(master, 0);
		EXPECT_EQ(grantpt(master), 0);
		EXPECT_EQ(unlockpt(master), 0);
		slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
		EXPECT_GE(slave, 0);
		termios t;
		EXPECT_EQ(tcgetattr(slave, &t), 0);
		t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
		end_of_input = static_cast<char>(t.c_cc[VEOF]);
	}
	~terminal()
	{
		close(slave);
		close(master);
	}
	// Lines are taken a line at a time; the end-of-input character at the
	// start of a line makes one read give nothing.
	void type(const std::string &text)
	{
		EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	}
};

TEST(Terminal, RecordsAfterAnEndOfInputThatEndedTheHeader)
{
	struct typed {
		std::vector<std::string> lines;	// each followed by an end of input
		std::string out;
	};
	const std::vector<typed> cases = {
		// The header ends with the input; the record pass reads on.
		{{"head\n", "minor=0x5\nfive\nminor=0x6\nsix\n"}, "head\n\nminor=0x5\nfive\n"},
		// A header-end line ends it; the records end with the input.
		{{H + "minor=0x5\nfive\n", "minor=0x5\nlater\n"}, H + "\nminor=0x5\nfive\n"},
	};
	for (const typed &c : cases) {
		terminal tty;
		for (const std::string &lines : c.lines)
			tty.type(lines + tty.end_of_input);
		std::string out_name = temp_name();
		int out = open(out_name.c_str(), O_WRONLY | O_CLOEXEC);
		caught err;
		EXPECT_EQ(run_on_fds({"5"}, tty.slave, out, err.fd, nullptr, 5000), 0);
		close(out);
		EXPECT_EQ(file_text(out_name), BANNER + c.out);
		EXPECT_EQ(err.text(), "");
		unlink(out_name.c_str());
	}
}

// A listing that ends where memory ends: read through /proc/self/mem, it
// gives its bytes and then fails with EIO, like a disk with a bad block.
struct failing_input {
	char *area = nullptr;
	size_t area_size = 0;
	int fd = -1;

	explicit failing_input(const std::string &listing)
	{
		area_size = (listing.size() + PAGE - 1) / PAGE * PAGE;
		// Far from where anything else is mapped, so that the page after
		// the area stays unmapped.
		void *hint = reinterpret_cast<void *>(uintptr_t{0x3a0000000000});
		void *p = mmap(hint, area_size + PAGE, PROT_READ | PROT_WRITE,
		               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		EXPECT_NE(p, MAP_FAILED);
		if (p == MAP_FAILED)
			return;
		area = static_cast<char *>(p);
		munmap(area + area_size, PAGE);
		char *start = area + area_size - listing.size();
		memcpy(start, listing.data(), listing.size());
		fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(lseek(fd, static_cast<off_t>(reinterpret_cast<uintptr_t>(start)), SEEK_SET),
		          static_cast<off_t>(reinterpret_cast<uintptr_t>(start)));
	}
	~failing_input()
	{
		if (fd >= 0)
			close(fd);
		if (area != nullptr)
			munmap(area, area_size);
	}
};

// What was read before the failure, up to the end of its last whole piece.
std::string whole_pieces(const std::string &read)
{
	std::string kept;
	for (const std::string &piece : listing_model::model_pieces(read))
		if (piece.back() == '\n' || piece.size() == 511)
			kept += piece;
	return kept;
}

TEST(ReadFailure, WritesEverythingReadWholeThenTheMessage)
{
	const std::string listing = records_listing();
	const size_t record = listing.find("minor=0x5\n");
	for (size_t fail_at : {size_t{10}, record + 4, record + 14, READ_BLOCK, READ_BLOCK + 700}) {
		const std::string read = listing.substr(0, fail_at);
		failing_input in(read);
		ASSERT_GE(in.fd, 0);
		std::string out_name = temp_name();
		int out = open(out_name.c_str(), O_WRONLY | O_CLOEXEC);
		caught err;
		EXPECT_EQ(run_on_fds({"5"}, in.fd, out, err.fd, nullptr, 5000), 2) << fail_at;
		close(out);
		EXPECT_TRUE(file_text(out_name) == expected_output(whole_pieces(read), {5})) << fail_at;
		EXPECT_EQ(err.text(), READ_EIO) << fail_at;
		unlink(out_name.c_str());
	}
}

} // namespace
