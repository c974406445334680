// Finding a fixed prefix in a block of bytes, fast.
#pragma once

#include <cstddef>

// The first position p in [from, stop) where the prefix stands whole,
// that is p + len <= end; or null. len is at least 2.
const char *find_prefix(const char *from, const char *stop, const char *end,
                        const char *prefix, size_t len);
