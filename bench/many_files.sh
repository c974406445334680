#!/usr/bin/env bash
# Times kvtsel over many listings: one after another, then as the manual's
# example runs them, with xargs -P and one kvtsel for each listing. The
# listings are read from the page cache and each output goes to a file
# beside its listing. The two ways alternate, round after round, so that a
# slow moment of the machine falls on both alike. Prints median wall
# times, the throughput and the speed-up.
#
#   bench/many_files.sh [-b BUILD_DIR] [-n LISTINGS] [-m SIZE_MIB] [-r ROUNDS] [-P JOBS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
count=16
size_mib=256
rounds=5
jobs=$(nproc)
while getopts "b:n:m:r:P:" opt; do
	case $opt in
	b) build=$OPTARG ;;
	n) count=$OPTARG ;;
	m) size_mib=$OPTARG ;;
	r) rounds=$OPTARG ;;
	P) jobs=$OPTARG ;;
	*) echo "usage: $0 [-b BUILD_DIR] [-n LISTINGS] [-m SIZE_MIB] [-r ROUNDS] [-P JOBS]" >&2; exit 2 ;;
	esac
done
kvtsel=$(cd "$build" && pwd)/kvtsel
generator="$build/bench/generate_listing"
[ -x "$kvtsel" ] && [ -x "$generator" ] || { echo "build kvtsel first (cmake --build $build)" >&2; exit 2; }

work="${TMPDIR:-/tmp}/kvtsel-bench/many-${count}x${size_mib}m"
mkdir -p "$work"
for ((i = 1; i <= count; i++)); do
	listing="$work/$i.lst"
	[ -s "$listing" ] || "$generator" -s "$i" $((size_mib << 20)) > "$listing"
done
cat "$work"/*.lst > /dev/null	# into the page cache
sel=$("$generator" --select 1 2>/dev/null)

one_after_another() {
	for listing in "$work"/*.lst; do
		"$kvtsel" "$sel" < "$listing" > "$listing.sel"
	done
}
all_at_once() {
	find "$work" -name '*.lst' -print0 |
		KVTSEL="$kvtsel" SEL="$sel" xargs -0 -P "$jobs" -n 1 \
			sh -c '"$KVTSEL" "$SEL" < "$1" > "$1.sel"' sh
}

ms() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.1f\n", (e - s) * 1000 }'; }
serial=() parallel=()
for ((round = 1; round <= rounds; round++)); do
	start=$EPOCHREALTIME; one_after_another; serial+=("$(ms "$start" "$EPOCHREALTIME")")
	start=$EPOCHREALTIME; all_at_once; parallel+=("$(ms "$start" "$EPOCHREALTIME")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
s=$(median "${serial[@]}")
p=$(median "${parallel[@]}")
gib() { awk -v n="$count" -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.2f", n * m / 1024 / (t / 1000) }'; }
echo "$count listings of $size_mib MiB, $rounds rounds, xargs -P $jobs on $(nproc) processors"
echo "one after another: ${s} ms median (${serial[*]}), $(gib "$s") GiB/s"
echo "xargs -P $jobs:       ${p} ms median (${parallel[*]}), $(gib "$p") GiB/s"
echo "xargs -P time / one after another: $(awk -v a="$p" -v b="$s" 'BEGIN { printf "%.3f", a / b }')" \
	"(speed-up $(awk -v a="$p" -v b="$s" 'BEGIN { printf "%.1f", b / a }'))"
