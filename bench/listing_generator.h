// A deterministic, realistic trace listing, for benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// About `size` bytes of listing made from `seed`, of the shape named
// (empty when there is no such shape).
std::string generate_listing(size_t size, uint64_t seed, const char *shape = "generated");

// The names of the shapes, "generated" first.
std::vector<std::string> listing_shapes();

// Codes, as one parameter, that select about `percent` of the records.
std::string selection_for(double percent, double *actual_percent);
