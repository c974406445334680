// A deterministic, realistic trace listing, for benchmarks.
#pragma once

#include <cstdint>
#include <string>

// About `size` bytes of listing made from `seed`.
std::string generate_listing(size_t size, uint64_t seed);

// Codes, as one parameter, that select about `percent` of the records.
std::string selection_for(double percent, double *actual_percent);
