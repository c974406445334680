#!/usr/bin/env bash
# Writes the seed corpora of program_fuzz into the folders given (by
# default fuzz/corpus/program and fuzz/corpus/program-dense). Each seed is:
# a count byte, two bytes for the read and write sizes, the parameters each
# ended by a NUL, then the listing. The dense listings use every code of a
# range with a q, so that the report starts with wide codes. The three
# largest, the full table (12 KB) and the listings of every code up to
# 0xfff and 0xfff7 (48 and 850 KB), go to the dense corpus, which CI fuzzes
# on its own with a -max_len of 1 MiB (a seed longer than -max_len is cut
# short). The ordinary corpus stays under 4 KB a seed, so that the inputs
# libFuzzer tries from it stay that small too.
#
#   fuzz/make_program_seeds.sh [ORDINARY_FOLDER [DENSE_FOLDER]]
set -euo pipefail
cd "$(dirname "$0")/.."
ordinary=${1:-fuzz/corpus/program}
dense=${2:-fuzz/corpus/program-dense}
mkdir -p "$ordinary" "$dense"
dir=$ordinary

header=';;;;;;;;;;;;;;;;;;;'

# seed NAME SIZES PARAMETER... : the listing comes on standard input.
seed() {
	local name=$1 sizes=$2
	shift 2
	{
		printf "\\x$(printf %02x $#)"
		printf "$sizes"
		for p in "$@"; do printf '%s\0' "$p"; done
		cat
	} > "$dir/$name"
}

# Records for every code from 1 to the last one given, in hex.
every_code() {
	echo "$header"
	printf 'minor=0x%x\n' $(seq 1 "$1")
}

seed typical '\x00\x00' x1f-22 7 < examples/sample.lst
seed typical-small-reads '\x12\x34' x1f-22 7 < examples/sample.lst
seed usage '\x00\x00' < examples/sample.lst
seed only-q '\x00\x00' q < examples/sample.lst
seed messages '\x01\x01' abc 7zz 5-z 1F < examples/sample.lst
seed refusal '\x00\x07' -2147483648-2147483647 5 '0,1 2' < examples/sample.lst
seed report '\x00\x00' q5 < <(printf '%s\nminor=0x1\nminor=0x2\nminor=0x5\nfive\n' "$header")
seed report-header-only '\x00\x00' q 9zz < <(printf 'minor=0x1\n%s\nminor=0x0\nminor=0x2\n' "$header")
seed forms '\x03\x21' x-1 'q,x1f' < <(printf 'a\0b\r\n%s\nminor=0x-1\nminor=0x0x1f\nminor=0X1f\n minor=0x1f\nminor=0x123456789\nminor=0xzz\nx\n' "$header")
seed long-lines '\x07\x77' 1 < <(echo "$header"; printf 'minor=0x1\n%0600d\n%0511dminor=0x2\nminor=0x1\n' 0 0)
seed dense-f '\x00\x00' 1q < <(every_code 0xf)
seed dense-ff '\x01\x00' q x1-ff < <(every_code 0xff)
# The dense corpus: every code of a range.
dir=$dense
seed full-table '\x00\x00' 1-1000 '1-1000,q' < <(every_code 0x3ff)
seed dense-fff '\x00\x00' 1q < <(every_code 0xfff)
seed dense-fff7 '\x05\x55' q1 < <(every_code 0xfff7)
