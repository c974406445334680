// The record filter: copies the listing's header, an empty line, and the
// records whose minor code is selected, marking every code it meets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streams/streams.h"

constexpr size_t LINE_BUFFER_SIZE = 512;	// a piece holds at most 511 bytes
constexpr size_t PIECE_MAX = LINE_BUFFER_SIZE - 1;
// Large enough that the read calls cost little beside the copy, small
// enough that a block is still in the second-level cache when searched.
constexpr size_t READ_BLOCK_SIZE = 512 * 1024;

enum filter_status { FILTER_DONE, FILTER_READ_FAILED, FILTER_WRITE_FAILED };

extern uint8_t used_codes[65536 / 8];

// Runs the whole filter over the input. On a failure errno holds the reason.
filter_status run_filter(const input_source &in, const output_sink &out);

bool check_record_start(const char *rest, size_t len);
void mark_used(int32_t code);
void reset_used_codes();
