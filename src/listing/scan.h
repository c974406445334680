// Finding a fixed prefix in a block of bytes, fast.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the searches take AVX2; set at start from what the processor
// has. Turning it off gives the SSE2 forms, the baseline of x86-64.
extern bool scan_uses_avx2;

// The first position p in [from, stop) where the prefix stands whole,
// that is p + LEN <= end; or null. The prefix is LEN bytes long; the
// lengths in use are instantiated in scan.cpp.
template <size_t LEN>
const char *find_prefix(const char *from, const char *stop, const char *end, const char *prefix);

// Up to 64 candidate positions: bit i stands for start + i.
struct candidate_group {
	uint64_t mask;
	const char *start;
};

constexpr size_t CANDIDATE_GROUPS = 512;

// Marks the positions p in [from, stop), p + LEN <= end, where the
// prefix's first, third and last bytes match; the caller compares the
// rest. Fills at most CANDIDATE_GROUPS groups, in order, only groups that
// hold a candidate, and returns how many. *reached is where the search
// stopped: stop, or sooner when the groups ran out.
template <size_t LEN>
size_t find_candidates(const char *from, const char *stop, const char *end, const char *prefix,
                       candidate_group *groups, const char **reached);
