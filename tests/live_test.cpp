// kvtsel as a live filter: a writer sends part of a listing, then waits
// until kvtsel has written what that part decides before it sends more,
// over pipes and on a terminal. A kvtsel that holds decided bytes back
// until more input comes never writes them here, and the wait runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "run_program.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto WAIT = std::chrono::seconds(5);	// for any one thing kvtsel owes
const char EOT = 4;	// the terminal's end-of-input character, set below

// One step of a script: bytes sent to kvtsel, then the bytes that it must
// have written, on top of the earlier steps', before the next step is
// sent. It may write later bytes early; they are checked all the same.
struct step {
	std::string send, expect;
};

struct script {
	const char *name;
	std::vector<step> steps;
	std::string rest;	// written once the input has ended
};

void PrintTo(const script &s, std::ostream *os) { *os << s.name; }

std::string a(size_t n, char c = 'a') { return std::string(n, c); }

// The steps that send a text one byte at a time; the last one expects
// `expect`.
std::vector<step> bytewise(const std::string &text, const std::string &expect)
{
	std::vector<step> steps;
	for (char c : text)
		steps.push_back({std::string(1, c), ""});
	steps.back().expect = expect;
	return steps;
}

std::vector<step> operator+(std::vector<step> x, const std::vector<step> &y)
{
	x.insert(x.end(), y.begin(), y.end());
	return x;
}

// A text as a failure message shows it: escapes for line ends and
// controls, long runs of one byte counted.
std::string shown(const std::string &s)
{
	std::string r;
	for (size_t i = 0; i < s.size();) {
		size_t j = i;
		while (j < s.size() && s[j] == s[i])
			j++;
		char one[8];
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c == '\n')
			snprintf(one, sizeof one, "\\n");
		else if (c >= ' ' && c < 127)
			snprintf(one, sizeof one, "%c", c);
		else
			snprintf(one, sizeof one, "\\x%02x", c);
		if (j - i > 8) {
			r += '[';
			r += std::to_string(j - i);
			r += " x ";
			r += one;
			r += ']';
		} else {
			for (size_t k = i; k < j; k++)
				r += one;
		}
		i = j;
	}
	return '"' + r + '"';
}

// How kvtsel's input and output reach the test.
enum class wiring {
	pipes,
	pipe_to_terminal,	// input a pipe, output a terminal
	terminal,	// input and output one terminal, typed on a line at a time
};

const char *wiring_name(wiring w)
{
	return w == wiring::pipes ? "pipes" : w == wiring::pipe_to_terminal ? "pipe_to_terminal" : "terminal";
}

void PrintTo(wiring w, std::ostream *os) { *os << wiring_name(w); }

// A pseudo-terminal set up as a user's: lines are passed on when their
// line end is typed, nothing is echoed, and output is not changed ("\n"
// stays "\n").
void open_terminal(int *master, int *slave)
{
	*master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(*master, 0);
	ASSERT_EQ(grantpt(*master), 0);
	ASSERT_EQ(unlockpt(*master), 0);
	*slave = open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(*slave, 0);
	termios t;
	ASSERT_EQ(tcgetattr(*slave, &t), 0);
	t.c_lflag |= ICANON;
	t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
	t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
	t.c_cc[VEOF] = EOT;
	ASSERT_EQ(tcsetattr(*slave, TCSANOW, &t), 0);
}

// kvtsel, started on descriptors that the test holds the other ends of.
struct live {
	pid_t pid = -1;
	int pidfd = -1;	// readable once kvtsel has ended
	int to_in = -1;	// the test writes kvtsel's input here
	int from_out = -1;	// and reads its output here
	int err = -1;	// its standard error, a file without a name
	bool in_pipe = true;

	live(const std::vector<std::string> &args, wiring w)
	{
		signal(SIGPIPE, SIG_IGN);	// a kvtsel that died shows in its status
		int in = -1, out = -1, master = -1, slave = -1;
		if (w != wiring::pipes)
			open_terminal(&master, &slave);
		if (w == wiring::terminal) {
			in = out = slave;
			to_in = from_out = master;
			in_pipe = false;
		} else {
			int p[2];
			EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
			in = p[0];
			to_in = p[1];
			if (w == wiring::pipes) {
				EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
				out = p[1];
				from_out = p[0];
			} else {
				out = slave;
				from_out = master;
			}
		}
		char name[] = "/tmp/kvtsel-live-XXXXXX";
		err = mkostemp(name, O_CLOEXEC);
		EXPECT_GE(err, 0);
		unlink(name);

		pid = start_kvtsel(args, in, out, err);
		EXPECT_GT(pid, 0);
		pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
		EXPECT_GE(pidfd, 0);
		// Only kvtsel keeps its ends open, so that the test sees its
		// output end when it ends.
		close(in);
		if (out != in)
			close(out);
	}

	~live()
	{
		if (pid > 0) {	// it did not end in time
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		for (int fd : {pidfd, to_in == from_out ? -1 : to_in, from_out, err})
			if (fd >= 0)
				close(fd);
	}

	void send(const std::string &bytes)
	{
		EXPECT_EQ(write(to_in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}

	// Waits until kvtsel has read everything sent on the pipe, so that the
	// next step's bytes reach it in a read of their own.
	bool taken(clock_type::time_point deadline)
	{
		int left = 0;
		while (ioctl(to_in, FIONREAD, &left) == 0 && left > 0) {
			if (clock_type::now() > deadline)
				return false;
			poll(nullptr, 0, 1);
		}
		return true;
	}

	// Reads kvtsel's output into `seen` until it holds `need` bytes, or to
	// its end when need is npos. False when the deadline passes first, the
	// output ends short, or it differs from `whole`, all that kvtsel is to
	// write.
	bool await(std::string &seen, size_t need, const std::string &whole, clock_type::time_point deadline)
	{
		char buf[4096];
		while (seen.size() < need) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
			pollfd p = {from_out, POLLIN, 0};
			if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
				return false;
			ssize_t n = read(from_out, buf, sizeof buf);
			if (n == 0 || (n < 0 && errno == EIO))	// a pipe's end, a terminal's
				return need == std::string::npos;
			if (n < 0)
				return false;
			seen.append(buf, static_cast<size_t>(n));
			if (whole.compare(0, seen.size(), seen) != 0)
				return false;
		}
		return true;
	}

	// Its exit status, or -1 when it does not end in time.
	int status(clock_type::time_point deadline)
	{
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
		pollfd p = {pidfd, POLLIN, 0};
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return -1;
		int st = 0;
		EXPECT_EQ(waitpid(pid, &st, 0), pid);
		pid = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	}

	std::string error_text()
	{
		std::string text;
		char buf[4096];
		ssize_t n;
		for (off_t at = 0; (n = pread(err, buf, sizeof buf, at)) > 0; at += n)
			text.append(buf, static_cast<size_t>(n));
		return text;
	}
};

// Runs kvtsel 7 on a script: the banner must come before anything is
// sent, then each step's bytes once its bytes are sent. After a step
// whose bytes do not come, the rest is sent without waiting, so that the
// end shows whether they were late or lost. At the end the input ends
// (the pipe is closed; on a terminal the script types the end), and the
// whole output, an empty standard error and status 0 are checked.
void play(const script &s, wiring w)
{
	std::string whole = BANNER;
	for (const step &st : s.steps)
		whole += st.expect;
	whole += s.rest;

	live k({"7"}, w);
	std::string seen;
	size_t need = BANNER.size();
	bool waiting = k.await(seen, need, whole, clock_type::now() + WAIT);
	EXPECT_TRUE(waiting) << "before anything was sent, kvtsel wrote " << shown(seen) << ", not "
	                     << shown(BANNER);
	for (size_t i = 0; i < s.steps.size(); i++) {
		const step &st = s.steps[i];
		k.send(st.send);
		auto deadline = clock_type::now() + WAIT;
		if (k.in_pipe) {
			EXPECT_TRUE(k.taken(deadline)) << "kvtsel did not read step " << i << " in time";
		}
		need += st.expect.size();
		if (!waiting)
			continue;
		waiting = k.await(seen, need, whole, deadline);
		const bool wrong = whole.compare(0, seen.size(), seen) != 0;
		EXPECT_TRUE(waiting) << "step " << i << " sent " << shown(st.send) << "\n"
		                     << (wrong ? "kvtsel wrote what it should not" : "kvtsel owes ")
		                     << (wrong ? "" : shown(whole.substr(seen.size(), need - seen.size())))
		                     << "\nit wrote, after the banner, "
		                     << shown(seen.substr(std::min(seen.size(), BANNER.size())));
	}
	if (k.in_pipe) {
		close(k.to_in);
		k.to_in = -1;
	}
	auto deadline = clock_type::now() + WAIT;
	EXPECT_TRUE(k.await(seen, std::string::npos, whole, deadline)) << "the output did not end in time, or went wrong";
	EXPECT_EQ(seen, whole) << "the whole output: " << shown(seen) << "\nnot " << shown(whole);
	EXPECT_EQ(k.status(deadline), 0);
	EXPECT_EQ(k.error_text(), "");
}

const std::string SEVEN = "minor=0x7\nseven\n";

// Over a pipe, each step's bytes reach kvtsel in one read.
const std::vector<script> pipe_scripts = {
	{"header_then_one_record_at_a_time",
	 {// The header-end line and its line end are the last bytes of the read.
	  {"head\n" + H, "head\n" + H + "\n"},
	  {"gap\n" + SEVEN, SEVEN},
	  {"minor=0x7\nagain\n", "minor=0x7\nagain\n"}},
	 ""},
	{"record_start_split_over_reads",
	 {{H + SEVEN + "mino", H + "\n" + SEVEN},
	  {"r=0x7\nnext\n", "minor=0x7\nnext\n"},
	  {"mi", ""},
	  {"nor=0x", ""},
	  {"9\nnine\n", ""},
	  {"minor=0x7\nlast", "minor=0x7\n"}},
	 "last"},
	{"record_start_one_byte_at_a_time",
	 std::vector<step>{{H + SEVEN, H + "\n" + SEVEN}} + bytewise("minor=0x8\neight\n", "") +
	     bytewise("minor=0x7\n", "minor=0x7\n") + bytewise("x\n", "x\n"),
	 ""},
	{"long_lines_in_records",
	 {// 600 bytes without a line end: the first 511 are a whole piece.
	  {H + "minor=0x7\n" + a(600), H + "\n" + "minor=0x7\n" + a(511)},
	  {a(422), a(511)},
	  {a(10) + "\n", a(10) + "\n"},
	  // A piece made whole over two reads, then a record start after it
	  // in the same line: a record that is not selected.
	  {"minor=0x7\n" + a(300), "minor=0x7\n"},
	  {a(211), a(511)},
	  {"minor=0x9\nnine\n", ""},
	  // 511 bytes, then their line end alone as a piece of its own.
	  {"minor=0x7\n" + a(511), "minor=0x7\n" + a(511)},
	  {"\n", "\n"},
	  // A piece and the record start after it in one read.
	  {"minor=0x7\n" + a(511) + "minor=0x9\n", "minor=0x7\n" + a(511)},
	  {"nine\n", ""},
	  // A record start after a piece of a record that is not selected.
	  {"minor=0x8\n" + a(511), ""},
	  {SEVEN, SEVEN}},
	 ""},
	{"header_line_without_line_end",
	 {{"hea", ""},
	  {"d\n", "head\n"},
	  {";;;;;;;;;", ""},
	  {";;;;;;;;;;\n", H + "\n"},
	  {SEVEN, SEVEN}},
	 ""},
	{"long_header_line",
	 {{a(600, 'h'), a(511, 'h')},
	  // The header ends at the start of the line's third piece.
	  {a(422, 'h') + H, a(511, 'h') + H + "\n"},
	  {SEVEN, SEVEN}},
	 ""},
	{"header_ended_by_the_input",
	 {{"head\nmore", "head\n"}},
	 "more\n"},
	{"records_not_selected_between_selected_ones",
	 {{H + "minor=0x7\none\n", H + "\nminor=0x7\none\n"},
	  {"minor=0x8\neight\n", ""},
	  {"minor=0x7\ntwo\n", "minor=0x7\ntwo\n"},
	  {"minor=0x8\n", ""},
	  {"more eight\n" + H, ""},
	  {"minor=0xzz\nno code\n", ""},
	  {"minor=0x7\nthree\n" + H, "minor=0x7\nthree\n" + H}},
	 ""},
};

class OverPipes : public testing::TestWithParam<std::tuple<script, wiring>> {};

TEST_P(OverPipes, WritesWhatIsDecidedBeforeItWaits)
{
	play(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Table, OverPipes,
                         testing::Combine(testing::ValuesIn(pipe_scripts),
                                          testing::Values(wiring::pipes, wiring::pipe_to_terminal)),
                         [](const auto &test) {
	                         return std::string(std::get<0>(test.param).name) + "_" +
	                                wiring_name(std::get<1>(test.param));
                         });

// On a terminal a line reaches kvtsel when its line end is typed, and the
// end-of-input character at a line start makes a read give nothing.
const std::vector<script> terminal_scripts = {
	{"header_ended_by_its_end_line",
	 {{"head\n", "head\n"},
	  {H, H + "\n"},
	  {"gap\n", ""},
	  {"minor=0x7\n", "minor=0x7\n"},
	  {"seven\n", "seven\n"},
	  {"minor=0x8\n", ""},
	  {"eight\n", ""},
	  {"minor=0x7\n", "minor=0x7\n"},
	  {a(600) + "\n", a(600) + "\n"},
	  {std::string(1, EOT), ""}},
	 ""},
	// The first end of input ends the header; the records are read after it.
	{"header_ended_by_an_end_of_input",
	 {{"head\n", "head\n"},
	  {std::string(1, EOT), "\n"},
	  {"minor=0x7\n", "minor=0x7\n"},
	  {"late\n", "late\n"},
	  {std::string(1, EOT), ""}},
	 ""},
};

class OnATerminal : public testing::TestWithParam<script> {};

TEST_P(OnATerminal, ShowsEachLineAsItIsTyped) { play(GetParam(), wiring::terminal); }

INSTANTIATE_TEST_SUITE_P(Table, OnATerminal, testing::ValuesIn(terminal_scripts),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
