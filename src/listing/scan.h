// Finding a fixed prefix in a block of bytes, fast.
#pragma once

#include <cstddef>

// The first position p in [from, stop) where the prefix stands whole,
// that is p + LEN <= end; or null. The prefix is LEN bytes long; the
// lengths in use are instantiated in scan.cpp.
template <size_t LEN>
const char *find_prefix(const char *from, const char *stop, const char *end, const char *prefix);
