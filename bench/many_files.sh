#!/usr/bin/env bash
# Times kvtsel over many listings: one after another, then as the manual
# runs them at once, one kvtsel for each listing, with xargs -P and with
# GNU parallel (when installed). The listings are read from the page cache
# and each output goes to a file beside its listing. The ways take turns,
# round after round, so that a slow moment of the machine falls on all of
# them alike. Prints median wall times, the throughput and the speed-ups.
#
# The listings and their outputs (LISTINGS x SIZE_MIB, 4 GiB by default,
# and as much again at most for the outputs) are written to DATA_DIR,
# ${TMPDIR:-/tmp}/kvtsel-bench/many-LISTINGSxSIZEm unless -d says another,
# and removed at the end unless -k keeps them for the next run.
#
#   bench/many_files.sh [-b BUILD_DIR] [-d DATA_DIR] [-k] [-n LISTINGS] [-m SIZE_MIB] [-r ROUNDS] [-P JOBS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
count=16
size_mib=256
rounds=5
jobs=$(nproc)
work=
keep=
while getopts "b:d:kn:m:r:P:" opt; do
	case $opt in
	b) build=$OPTARG ;;
	d) work=$OPTARG ;;
	k) keep=1 ;;
	n) count=$OPTARG ;;
	m) size_mib=$OPTARG ;;
	r) rounds=$OPTARG ;;
	P) jobs=$OPTARG ;;
	*) echo "usage: $0 [-b BUILD_DIR] [-d DATA_DIR] [-k] [-n LISTINGS] [-m SIZE_MIB] [-r ROUNDS] [-P JOBS]" >&2; exit 2 ;;
	esac
done
kvtsel=$(cd "$build" && pwd)/kvtsel
generator="$build/bench/generate_listing"
[ -x "$kvtsel" ] && [ -x "$generator" ] || { echo "build kvtsel first (cmake --build $build)" >&2; exit 2; }
has_parallel=$(command -v parallel || true)
[ -n "$has_parallel" ] || echo "GNU parallel not found (apt-get install parallel): no parallel row" >&2

default_root="${TMPDIR:-/tmp}/kvtsel-bench"
work=${work:-"$default_root/many-${count}x${size_mib}m"}
mkdir -p "$work"
# Only the files this script writes are removed, and the folder if that
# leaves it empty (the default folder's parent too).
remove_data() {
	local i
	for ((i = 1; i <= count; i++)); do rm -f "$work/$i.lst" "$work/$i.lst.sel"; done
	rmdir "$work" 2>/dev/null || return 0
	[ "$(dirname "$work")" != "$default_root" ] || rmdir "$default_root" 2>/dev/null || true
}
if [ -n "$keep" ]; then
	echo "listings in $work, kept at the end" >&2
else
	echo "listings in $work, removed at the end (-k keeps them)" >&2
	trap remove_data EXIT
fi
listings=()
for ((i = 1; i <= count; i++)); do
	listing="$work/$i.lst"
	[ -s "$listing" ] || "$generator" -s "$i" $((size_mib << 20)) > "$listing"
	listings+=("$listing")
done
cat "${listings[@]}" > /dev/null	# into the page cache
sel=$("$generator" --select 1 2>/dev/null)

one_after_another() {
	for listing in "${listings[@]}"; do
		"$kvtsel" "$sel" < "$listing" > "$listing.sel"
	done
}
with_xargs() {
	printf '%s\0' "${listings[@]}" |
		KVTSEL="$kvtsel" SEL="$sel" xargs -0 -P "$jobs" -n 1 \
			sh -c '"$KVTSEL" "$SEL" < "$1" > "$1.sel"' sh
}
with_parallel() {
	KVTSEL="$kvtsel" SEL="$sel" parallel -j "$jobs" --tag --halt now,fail=1 \
		'"$KVTSEL" "$SEL" < {} > {}.sel' ::: "${listings[@]}"
}

ms() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.1f\n", (e - s) * 1000 }'; }
ways=(one_after_another with_xargs)
[ -z "$has_parallel" ] || ways+=(with_parallel)
declare -A times
for ((round = 1; round <= rounds; round++)); do
	for way in "${ways[@]}"; do
		start=$EPOCHREALTIME
		"$way"
		times[$way]+="$(ms "$start" "$EPOCHREALTIME") "
	done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
gib() { awk -v n="$count" -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.2f", n * m / 1024 / (t / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "$count listings of $size_mib MiB, $rounds rounds, $jobs jobs at a time on $(nproc) processors," \
	"load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
s=$(median <<< "${times[one_after_another]}")
for way in "${ways[@]}"; do
	m=$(median <<< "${times[$way]}")
	printf '%-18s %9s ms median (%s), %6s GiB/s, time / one after another %s\n' "$way:" "$m" \
		"${times[$way]% }" "$(gib "$m")" "$(ratio "$m" "$s")"
done
if [ -n "$has_parallel" ]; then
	echo "parallel time / xargs -P time: $(ratio "$(median <<< "${times[with_parallel]}")" "$(median <<< "${times[with_xargs]}")")"
fi
