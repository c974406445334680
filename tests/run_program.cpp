#include "run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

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
	std::string data = file_text(name);
	unlink(name.c_str());
	return data;
}

std::vector<std::string> command(std::vector<std::string> args)
{
	std::vector<std::string> words;
	if (const char *wrapper = getenv("KVTSEL_WRAPPER")) {
		std::istringstream split(wrapper);
		for (std::string w; split >> w;)
			words.push_back(w);
	}
	words.push_back(KVTSEL_PATH);
	words.insert(words.end(), args.begin(), args.end());
	return words;
}

// Writes `left` bytes of 'a' into fd, then closes it.
void feed_long_line(int fd, size_t left)
{
	static char block[1 << 16];
	memset(block, 'a', sizeof block);
	while (left > 0) {
		ssize_t n = write(fd, block, left < sizeof block ? left : sizeof block);
		if (n <= 0)
			break;
		left -= static_cast<size_t>(n);
	}
	close(fd);
}

// Reads the output pipe: keeps its start, counts the rest.
void drain(int fd, const run_options &o, outcome *r)
{
	static char buf[1 << 16];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		size_t len = static_cast<size_t>(n);
		if (o.out == out_kind::early_close && r->out_bytes + len >= o.read_limit) {
			r->out_bytes += len;
			break;
		}
		if (r->out.size() < 4096)
			r->out.append(buf, len < 4096 ? len : 4096);
		for (size_t i = 0; i < len; i++)
			r->out_not_a += buf[i] != 'a';
		r->out_bytes += len;
	}
	close(fd);
}

int open_input(const run_options &o, const std::string &in_name, int *writer)
{
	if (o.in == in_kind::directory)
		return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (o.in == in_kind::endless_pipe || o.in == in_kind::long_line) {
		int p[2];
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		*writer = p[1];
		return p[0];
	}
	return open(in_name.c_str(), O_RDONLY | O_CLOEXEC);
}

bool piped_output(out_kind k)
{
	return k == out_kind::broken_pipe || k == out_kind::early_close || k == out_kind::counted;
}

// Spawned without copying this process, so that its peak memory is its own.
// Standard error goes to err_fd, or to the file err_name when err_fd < 0.
pid_t start_child(std::vector<std::string> &words, int in_fd, int out_fd, int err_fd,
                  const std::string &err_name, bool close_out, const run_options &o = {})
{
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
	posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
	if (err_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
	else
		posix_spawn_file_actions_addopen(&actions, 2, err_name.c_str(), O_WRONLY, 0);
	if (close_out)
		posix_spawn_file_actions_addclose(&actions, 1);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t defaults;
	sigemptyset(&defaults);
	// As a shell starts it, unless asked to leave them ignored: this
	// process ignores both, and the child inherits that.
	if (!o.signals_ignored) {
		sigaddset(&defaults, SIGPIPE);
		sigaddset(&defaults, SIGXFSZ);
	}
	signal(SIGXFSZ, SIG_IGN);
	posix_spawnattr_setsigdefault(&attr, &defaults);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
	// The child inherits the limit; this process gets its own back at once.
	rlimit saved{};
	getrlimit(RLIMIT_FSIZE, &saved);
	if (o.file_size_limit != 0) {
		rlimit limited = saved;
		limited.rlim_cur = o.file_size_limit;
		EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
	}
	pid_t pid = -1;
	EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
	if (o.file_size_limit != 0) {
		EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
	}
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	return pid;
}

// The child's own peak resident memory. Its rusage would not do: after
// exec, Linux keeps the parent's high-water mark in it.
long peak_kb_of(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	FILE *f = fopen(path, "r");
	long kb = 0;
	char line[256];
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
		if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
			break;
	if (f != nullptr)
		fclose(f);
	return kb;
}

// Waits for the child, killing it when it outlives the timeout.
int wait_for(pid_t pid, int timeout_ms, long *peak_kb, double *cpu_seconds = nullptr)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	int st = 0;
	*peak_kb = 0;
	rusage usage{};
	for (;;) {
		long kb = peak_kb_of(pid);	// the mark only grows: keep the last one read
		if (kb > 0)
			*peak_kb = kb;
		if (wait4(pid, &st, WNOHANG, &usage) == pid)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
			ADD_FAILURE() << "kvtsel did not end in time";
			return -1;
		}
		usleep(2000);
	}
	if (cpu_seconds != nullptr)
		*cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
		               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

pid_t start_kvtsel(std::vector<std::string> args, int in_fd, int out_fd, int err_fd)
{
	std::vector<std::string> words = command(std::move(args));
	return start_child(words, in_fd, out_fd, err_fd, "", false);
}

int run_on_fds(std::vector<std::string> args, int in_fd, int out_fd, int err_fd, double *cpu_seconds,
               int timeout_ms)
{
	signal(SIGPIPE, SIG_IGN);
	pid_t pid = start_kvtsel(std::move(args), in_fd, out_fd, err_fd);
	long peak_kb;
	return wait_for(pid, timeout_ms, &peak_kb, cpu_seconds);
}

outcome run(std::vector<std::string> args, const std::string &input, run_options o)
{
	outcome r{};
	signal(SIGPIPE, SIG_IGN);	// a feeder whose reader died sees EPIPE instead
	std::string in_name = temp_file(input), out_name = temp_file(""), err_name = temp_file("");
	int writer = -1, out_pipe[2] = {-1, -1};
	int in_fd = open_input(o, in_name, &writer);
	int out_fd;
	if (piped_output(o.out)) {
		EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
		out_fd = out_pipe[1];
		if (o.out == out_kind::broken_pipe)
			close(out_pipe[0]);
	} else {
		out_fd = open(o.out == out_kind::full ? "/dev/full" : out_name.c_str(), O_WRONLY | O_CLOEXEC);
	}
	std::vector<std::string> words = command(std::move(args));
	auto started = std::chrono::steady_clock::now();
	pid_t pid = start_child(words, in_fd, out_fd, -1, err_name, o.out == out_kind::closed, o);
	// A file input's offset, shared with the child, shows how far it read.
	if (o.in != in_kind::file)
		close(in_fd);
	close(out_fd);
	std::thread feeder, reader;
	if (o.in == in_kind::long_line)
		feeder = std::thread(feed_long_line, writer, o.generated);
	if (piped_output(o.out) && o.out != out_kind::broken_pipe)
		reader = std::thread(drain, out_pipe[0], std::cref(o), &r);
	r.status = wait_for(pid, o.timeout_ms, &r.peak_kb);
	r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	if (o.in == in_kind::endless_pipe)
		close(writer);
	if (feeder.joinable())
		feeder.join();
	if (reader.joinable())
		reader.join();
	r.in_read = -1;
	if (o.in == in_kind::file) {
		r.in_read = lseek(in_fd, 0, SEEK_CUR);
		close(in_fd);
	}
	unlink(in_name.c_str());
	// A full or closed output keeps nothing that could be looked at.
	r.out_seen = o.out != out_kind::full && o.out != out_kind::closed;
	if (o.out == out_kind::file) {
		r.out = slurp(out_name);
		r.out_bytes = r.out.size();
	} else {
		unlink(out_name.c_str());
	}
	r.err = slurp(err_name);
	return r;
}

std::string file_text(const std::string &name)
{
	std::string text;
	FILE *f = fopen(name.c_str(), "rb");
	char buf[65536];
	size_t n;
	while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	if (f != nullptr)
		fclose(f);
	return text;
}
