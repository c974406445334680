#!/usr/bin/env bash
# Times kvtsel against cat and against an awk program doing the same
# selection, on a generated listing read from the page cache. The commands
# run alternating, one round after another, so that a slow moment of the
# machine falls on all of them alike. Prints median wall times, ratios and
# peak memory.
#
#   bench/compare.sh [-b BUILD_DIR] [-m SIZE_MIB] [-r ROUNDS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
size_mib=1024
rounds=11
while getopts "b:m:r:" opt; do
	case $opt in
	b) build=$OPTARG ;;
	m) size_mib=$OPTARG ;;
	r) rounds=$OPTARG ;;
	*) echo "usage: $0 [-b BUILD_DIR] [-m SIZE_MIB] [-r ROUNDS]" >&2; exit 2 ;;
	esac
done
kvtsel="$build/kvtsel"
generator="$build/bench/generate_listing"
[ -x "$kvtsel" ] && [ -x "$generator" ] || { echo "build kvtsel first (cmake --build $build)" >&2; exit 2; }

work="${TMPDIR:-/tmp}/kvtsel-bench"
mkdir -p "$work"
listing="$work/listing-${size_mib}m.lst"
[ -s "$listing" ] || "$generator" $((size_mib << 20)) > "$listing"
cat "$listing" > /dev/null	# into the page cache

sel1=$("$generator" --select 1 2>/dev/null)
sel50=$("$generator" --select 50 2>/dev/null)
sel1000="$sel1,x8000-83e6"	# 999 more codes that no record uses

names=(cat kvtsel_1 kvtsel_50 kvtsel_1000 cat_pipe kvtsel_pipe)
cmds=(
	"cat '$listing' > /dev/null"
	"'$kvtsel' $sel1 < '$listing' > /dev/null"
	"'$kvtsel' $sel50 < '$listing' > /dev/null"
	"'$kvtsel' $sel1000 < '$listing' > /dev/null"
	"cat '$listing' | cat > /dev/null"
	"cat '$listing' | '$kvtsel' $sel1 > /dev/null"
)
for awk in mawk gawk; do
	if command -v $awk > /dev/null; then
		names+=("${awk}_1")
		cmds+=("$awk -v codes=${sel1//x/} -f '$here/select.awk' < '$listing' > /dev/null")
	fi
done

# One run of a command, in milliseconds.
time_once() {
	local start end
	if command -v hyperfine > /dev/null; then
		hyperfine -N --runs 1 --export-json "$work/run.json" "bash -c \"$1\"" > /dev/null 2>&1
		sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' "$work/run.json" | head -1 | awk '{ printf "%.1f\n", $1 * 1000 }'
	else
		start=$EPOCHREALTIME
		bash -c "$1"
		end=$EPOCHREALTIME
		awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", (e - s) * 1000 }'
	fi
}

declare -A times
for ((round = 1; round <= rounds; round++)); do
	for i in "${!names[@]}"; do
		# The awk programs are slow: three rounds of them say enough.
		case ${names[$i]} in *awk*) [ "$round" -le 3 ] || continue ;; esac
		times[${names[$i]}]+="$(time_once "${cmds[$i]}") "
	done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A med
for name in "${names[@]}"; do med[$name]=$(echo "${times[$name]}" | median); done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "listing: $size_mib MiB, $rounds rounds; selections: 1% = $sel1, 50% = ${#sel50} characters of codes"
printf '%-14s %10s  %s\n' command "median ms" ratio
for name in "${names[@]}"; do
	case $name in
	cat|cat_pipe) base= ;;
	kvtsel_pipe) base=cat_pipe ;;
	*awk*) base=kvtsel_1 ;;
	*) base=cat ;;
	esac
	if [ -n "$base" ]; then
		printf '%-14s %10s  %s x %s\n' "$name" "${med[$name]}" "$(ratio "${med[$name]}" "${med[$base]}")" "$base"
	else
		printf '%-14s %10s\n' "$name" "${med[$name]}"
	fi
done
echo "kvtsel_1000 / kvtsel_1: $(ratio "${med[kvtsel_1000]}" "${med[kvtsel_1]}")"

if [ -x /usr/bin/time ]; then
	echo "peak memory, listing from a file: $(/usr/bin/time -f %M "$kvtsel" $sel1 < "$listing" 2>&1 > /dev/null | tail -1) KiB"
	echo "peak memory, 2 GiB line without line end on a pipe: $(head -c $((2 << 30)) /dev/zero | /usr/bin/time -f %M "$kvtsel" 5 2>&1 > /dev/null | tail -1) KiB"
fi
