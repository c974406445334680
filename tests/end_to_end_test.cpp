// Runs the built program on small listings and checks, byte for byte, what
// it writes on both streams and the status it ends with.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string BANNER =
	";TAVREK: KVT selection utility, version 0.2\n"
	";kvtsel: the header, an empty line, then the selected records\n";
const std::string USAGE =
	"Required parameters are the minor codes of interest.\n"
	"Each code is entered in decimal by default.\n"
	"An 'x' anywhere in a parameter means that parameter is hex.\n"
	"You may enter as many codes as you want.\n"
	"You may enter a range of codes by using smaller-larger syntax.\n"
	"The letter 'q' anywhere in the parameters will cause the first\n"
	"few minor codes which are not used to be written to STDERR\n"
	"Redirect STDIN and STDOUT to use files.\n";
const std::string H = ";;;;;;;;;;;;;;;;;;;\n";

enum class in_kind { file, directory, endless_pipe };
enum class out_kind { file, full, closed, broken_pipe };

struct outcome {
	std::string out, err;
	int status;	// exit status, or 128 + signal
};

std::string temp_file(const std::string &content)
{
	char name[] = "/tmp/kvtsel-test-XXXXXX";
	int fd = mkstemp(name);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
	close(fd);
	return name;
}

std::string slurp(const std::string &name)
{
	std::string data;
	FILE *f = fopen(name.c_str(), "rb");
	char buf[65536];
	size_t n;
	while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0)
		data.append(buf, n);
	if (f != nullptr)
		fclose(f);
	unlink(name.c_str());
	return data;
}

int open_input(in_kind kind, const std::string &input_name, int *pipe_writer)
{
	if (kind == in_kind::directory)
		return open("/", O_RDONLY | O_DIRECTORY);
	if (kind == in_kind::endless_pipe) {
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		*pipe_writer = p[1];	// held open: a read would wait for ever
		return p[0];
	}
	return open(input_name.c_str(), O_RDONLY);
}

// Waits at most five seconds; a program still running then has hung.
int wait_briefly(pid_t pid)
{
	for (int i = 0; i < 500; i++) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		usleep(10000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	ADD_FAILURE() << "kvtsel did not end";
	return -1;
}

outcome run(std::vector<std::string> args, const std::string &input,
            in_kind in = in_kind::file, out_kind out = out_kind::file)
{
	std::string in_name = temp_file(input), out_name = temp_file(""), err_name = temp_file("");
	int pipe_writer = -1, broken[2] = {-1, -1};
	int in_fd = open_input(in, in_name, &pipe_writer);
	if (out == out_kind::broken_pipe) {
		EXPECT_EQ(pipe(broken), 0);
		close(broken[0]);
	}
	std::vector<char *> argv{const_cast<char *>(KVTSEL_PATH)};
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGPIPE, SIG_DFL);	// as a shell starts it
		dup2(in_fd, 0);
		int out_fd = out == out_kind::full ? open("/dev/full", O_WRONLY)
		             : out == out_kind::broken_pipe ? broken[1]
		                                            : open(out_name.c_str(), O_WRONLY);
		dup2(out_fd, 1);
		dup2(open(err_name.c_str(), O_WRONLY), 2);
		if (out == out_kind::closed)
			close(1);
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = wait_briefly(pid);
	close(in_fd);
	if (pipe_writer >= 0)
		close(pipe_writer);
	if (broken[1] >= 0)
		close(broken[1]);
	unlink(in_name.c_str());
	return outcome{slurp(out_name), slurp(err_name), status};
}

struct run_case {
	const char *name;
	std::vector<std::string> args;
	std::string input;
	std::string out;	// after the banner
	std::string err;
	int status;
};

void PrintTo(const run_case &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.name)); }

std::string every_code_listing()
{
	std::string s = H;
	char line[32];
	for (int c = 1; c <= 65535; c++) {
		snprintf(line, sizeof line, "minor=0x%x\n", c);
		s += line;
	}
	return s;
}

const std::string listing = "header line\n" + H + "gap\nminor=0x7\nseven\nminor=0x1f\nthirty-one\n"
                            "minor=0x23\nthirty-five\nminor=0x21 x\nthirty-three";

const std::vector<run_case> run_cases = {
	{"typical run", {"x1f-22", "7"}, listing,
	 "header line\n" + H + "\nminor=0x7\nseven\nminor=0x1f\nthirty-one\nminor=0x21 x\nthirty-three",
	 "", 0},
	{"empty input", {"5"}, "", "\n", "", 0},
	{"only q", {"q"}, listing, "", "no minor codes specified.\n", 1},
	{"only letters", {"x", "Q,X"}, listing, "", "no minor codes specified.\n", 1},
	{"later parameter reported first", {"abc", "7zz"}, "", "\n",
	 "Unable to scan zz\nUnable to scan abc\n", 0},
	{"remainder message has no line end", {"5-z"}, "", "",
	 "unable to scan remainder of parameter -zno minor codes specified.\n", 1},
	{"parameter echoed as data", {"%s%n%x", "5"}, "", "\n", "Unable to scan %s%n%\n", 0},
	{"blank and comma separate", {"1 2,3"}, H + "minor=0x3\nc\nminor=0x4\nd\n",
	 H + "\nminor=0x3\nc\n", "", 0},
	{"too many codes", {"-2147483648-2147483647", "5"}, H + "minor=0x5\nx\n", H + "\nminor=0x5\nx\n",
	 "too many minor codes, only 1000 are kept\n", 0},
	{"report", {"q5"}, H + "minor=0x1\nminor=0x2\nminor=0x5\nfive\n", H + "\nminor=0x5\nfive\n",
	 "A few unused minor codes are 0x3 0x4 0x6 0x7 0x8 0x9 0xa 0xb\n", 0},
	{"report on empty input", {"5", "q"}, "", "\n",
	 "A few unused minor codes are 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8\n", 0},
	{"report after messages", {"q", "9zz"}, "minor=0x1\n" + H + "minor=0x0\nminor=0x2\n",
	 "minor=0x1\n" + H + "\n", "Unable to scan zz\nA few unused minor codes are 0x1 0x3 0x4 0x5 0x6 0x7 0x8 0x9\n",
	 0},
	{"report with every code used", {"1q"}, every_code_listing(), H + "\nminor=0x1\n",
	 "A few unused minor codes are\n", 0},
	{"report ignores codes beyond the table", {"q1"},
	 H + "minor=0x-3\nminor=0x10001\nminor=0x3\nminor=0x1\n", H + "\nminor=0x1\n",
	 "A few unused minor codes are 0x2 0x4 0x5 0x6 0x7 0x8 0x9 0xa\n", 0},
	{"NUL bytes pass through", {"x-1"}, std::string("a\0b\n", 4) + H + std::string("minor=0x-1\0\n\0", 13),
	 std::string("a\0b\n", 4) + H + "\n" + std::string("minor=0x-1\0\n\0", 13), "", 0},
};

class Run : public testing::TestWithParam<run_case> {};

TEST_P(Run, WritesExactlyWhatIsExpected)
{
	const run_case &c = GetParam();
	outcome o = run(c.args, c.input);
	EXPECT_EQ(o.out, BANNER + c.out);
	EXPECT_EQ(o.err, c.err);
	EXPECT_EQ(o.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Run, testing::ValuesIn(run_cases), [](const auto &info) {
	std::string name = info.param.name;
	for (char &ch : name)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return name;
});

TEST(EarlyExits, LeaveStandardInputUnread)
{
	outcome o = run({}, "", in_kind::endless_pipe);
	EXPECT_EQ(o.out, BANNER);
	EXPECT_EQ(o.err, USAGE);
	EXPECT_EQ(o.status, 1);
	o = run({"q"}, "", in_kind::endless_pipe);
	EXPECT_EQ(o.err, "no minor codes specified.\n");
	EXPECT_EQ(o.status, 1);
}

TEST(InfoRequests, AnswerOnStandardOutputWithoutReading)
{
	outcome o = run({"5", "--version", "--help"}, "", in_kind::endless_pipe);
	EXPECT_EQ(o.out, "kvtsel 0.2\n");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	o = run({"--help"}, "", in_kind::endless_pipe);
	ASSERT_EQ(o.out.substr(0, BANNER.size() + USAGE.size()), BANNER + USAGE);
	EXPECT_NE(o.out.find("kvtsel(1)"), std::string::npos);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	// Only the exact words are requests; anything else is parsed as codes.
	o = run({"--5", "--helpx", "-help"}, "");
	EXPECT_EQ(o.out, BANNER);
	EXPECT_EQ(o.err, "Unable to scan -help\nUnable to scan --help\nUnable to scan --5\n"
	                 "no minor codes specified.\n");
	EXPECT_EQ(o.status, 1);

	for (const char *request : {"--help", "--version"}) {
		o = run({request}, "", in_kind::file, out_kind::full);
		EXPECT_EQ(o.err, "error writing standard output: No space left on device\n");
		EXPECT_EQ(o.status, 2);
	}
}

struct fault_case {
	const char *name;
	std::vector<std::string> args;
	in_kind in;
	out_kind out;
	std::string expected_out, err;
	int status;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.name)); }

const std::vector<fault_case> fault_cases = {
	{"stdin_directory", {"5", "q"}, in_kind::directory, out_kind::file, BANNER,
	 "error reading standard input: Is a directory\n", 2},
	{"stdout_full", {"5"}, in_kind::file, out_kind::full, "",
	 "error writing standard output: No space left on device\n", 2},
	{"stdout_full_usage", {}, in_kind::endless_pipe, out_kind::full, "",
	 "error writing standard output: No space left on device\n", 2},
	{"stdout_closed", {"5"}, in_kind::file, out_kind::closed, "",
	 "error writing standard output: Bad file descriptor\n", 2},
	{"stdout_closed_usage", {}, in_kind::file, out_kind::closed, "",
	 "error writing standard output: Bad file descriptor\n", 2},
	{"reader_gone", {"5"}, in_kind::file, out_kind::broken_pipe, "", "", 128 + SIGPIPE},
};

class Fault : public testing::TestWithParam<fault_case> {};

TEST_P(Fault, IsReportedAndEndsTheRun)
{
	const fault_case &c = GetParam();
	outcome o = run(c.args, H + "minor=0x5\n", c.in, c.out);
	EXPECT_EQ(o.out, c.expected_out);
	EXPECT_EQ(o.err, c.err);
	EXPECT_EQ(o.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Fault, WriteErrorMidStreamStopsBeforeTheReport)
{
	// Output larger than any pipe buffer, into a full device.
	std::string big = H + "minor=0x5\n" + std::string(1 << 20, 'a') + "\n";
	outcome o = run({"5q"}, big, in_kind::file, out_kind::full);
	EXPECT_EQ(o.err, "error writing standard output: No space left on device\n");
	EXPECT_EQ(o.status, 2);
}

} // namespace
