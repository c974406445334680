#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "streams/streams.h"

namespace {

// Takes `step` bytes a call, and fails with EINTR before every other one;
// or, with `stuck`, takes nothing `stuck` times and then fails with ENOSPC.
struct test_sink {
	std::string data;
	size_t step = 0;
	int stuck = 0;
	int calls = 0;
};

ssize_t sink_write(void *context, const struct iovec *iov, int count)
{
	auto *s = static_cast<test_sink *>(context);
	s->calls++;
	if (s->stuck > 0) {
		if (s->calls > s->stuck) {
			errno = ENOSPC;
			return -1;
		}
		return 0;
	}
	if (s->calls % 2 == 1) {
		errno = EINTR;
		return -1;
	}
	EXPECT_EQ(count, 1);
	size_t n = std::min(iov[0].iov_len, s->step);
	s->data.append(static_cast<const char *>(iov[0].iov_base), n);
	return static_cast<ssize_t>(n);
}

TEST(WriteAll, GoesOnAfterPartialWritesAndSignals)
{
	test_sink s;
	s.step = 7;
	const std::string text = "a message of some fifty bytes, in pieces of seven\n";
	ASSERT_TRUE(write_all(output_sink{sink_write, &s}, text.data(), text.size()));
	EXPECT_EQ(s.data, text);
}

TEST(WriteAll, AWriteThatTakesNothingIsAnError)
{
	test_sink s;
	s.stuck = 3;	// going on would meet ENOSPC instead
	errno = 0;
	EXPECT_FALSE(write_all(output_sink{sink_write, &s}, "x", 1));
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(s.calls, 1);
}

TEST(FdInput, ReadsNoFurtherThanItsLimit)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "abcdefgh", 8), 8);
	fd_reader reader{p[0], 5};
	input_source in = fd_input(&reader);
	char buf[16];
	ASSERT_EQ(in.read(in.context, buf, sizeof buf), 5);
	EXPECT_EQ(std::string(buf, 5), "abcde");
	EXPECT_EQ(in.read(in.context, buf, sizeof buf), 0);
	close(p[0]);
	close(p[1]);
}

} // namespace
