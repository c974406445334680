// The record filter: copies the listing's header, an empty line, and the
// records whose minor code is selected, marking every code it meets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "listing/format.h"
#include "listing/used_codes.h"
#include "streams/streams.h"

// Large enough that the read calls cost little beside the copy, small
// enough that a block is still in the second-level cache when searched.
constexpr size_t READ_BLOCK_SIZE = 512 * 1024;

enum filter_status { FILTER_DONE, FILTER_READ_FAILED, FILTER_WRITE_FAILED };

// Runs the whole filter over the input. On a failure errno holds the reason.
filter_status run_filter(const input_source &in, const output_sink &out);
