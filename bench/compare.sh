#!/usr/bin/env bash
# Times kvtsel against cat and against an awk program doing the same
# selection, on generated listings of every shape (generate_listing
# --shapes) read from the page cache, output to /dev/null. Within a round
# the commands run one after another, so that a slow moment of the
# machine falls on all of them alike; a ratio is the median over the
# rounds of the ratio within each round. Prints one row per shape, then
# the generated listing's further figures.
#
# The listings (SIZE_MIB for each shape, about 1.1 GiB by default) are
# written to DATA_DIR, ${TMPDIR:-/tmp}/kvtsel-bench unless -d says
# another, and removed at the end unless -k keeps them for the next run.
#
#   bench/compare.sh [-b BUILD_DIR] [-d DATA_DIR] [-k] [-m SIZE_MIB] [-r ROUNDS] [-s SHAPE,...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
size_mib=64
rounds=11
only=
work="${TMPDIR:-/tmp}/kvtsel-bench"
keep=
while getopts "b:d:km:r:s:" opt; do
	case $opt in
	b) build=$OPTARG ;;
	d) work=$OPTARG ;;
	k) keep=1 ;;
	m) size_mib=$OPTARG ;;
	r) rounds=$OPTARG ;;
	s) only=$OPTARG ;;
	*) echo "usage: $0 [-b BUILD_DIR] [-d DATA_DIR] [-k] [-m SIZE_MIB] [-r ROUNDS] [-s SHAPE,...]" >&2; exit 2 ;;
	esac
done
kvtsel="$build/kvtsel"
generator="$build/bench/generate_listing"
[ -x "$kvtsel" ] && [ -x "$generator" ] || { echo "build kvtsel first (cmake --build $build)" >&2; exit 2; }
awk_cmd=$(command -v mawk || true)
[ -n "$awk_cmd" ] || echo "mawk not found: no awk column" >&2
awk_rounds=$((rounds < 3 ? rounds : 3))	# awk is slow: three rounds say enough

mkdir -p "$work"
# Only the files this script writes are removed, and the folder if that
# leaves it empty.
remove_data() {
	local shape
	for shape in $("$generator" --shapes); do rm -f "$work/$shape-${size_mib}m.lst" "$work/$shape-${size_mib}m.lst.new"; done
	rm -f "$work/time.out"
	rmdir "$work" 2>/dev/null || true
}
if [ -n "$keep" ]; then
	echo "listings in $work, kept at the end" >&2
else
	echo "listings in $work, removed at the end (-k keeps them)" >&2
	trap remove_data EXIT
fi
sel1=$("$generator" --select 1 2>/dev/null)
sel50=$("$generator" --select 50 2>/dev/null)
sel1000="$sel1,x8000-83e6"	# 999 more codes that no record uses
awk_codes=${sel1//x/}

# A listing is timed just after it was written: cat reads one written
# hours before two to four times slower, and kvtsel far less so, which
# would make the ratios look better than where listings are timed as they
# come. A listing kept from an earlier run is written anew, by a copy.
listing_of() {
	local file="$work/$1-${size_mib}m.lst"
	if [ -s "$file" ]; then
		cat "$file" > "$file.new" && mv "$file.new" "$file"
	else
		"$generator" --shape "$1" $((size_mib << 20)) > "$file"
	fi
	echo "$file"
}

# time_once, median and ratio_of.
. "$here/timing.sh"

# A command's throughput in GiB/s: the listing's size over the median
# time of n runs.
gib_of() {
	local times="" round
	for ((round = 1; round <= $2; round++)); do times+="$(time_once "$1") "; done
	echo "$times" | median | awk -v m="$size_mib" '{ printf "%.2f", m / 1024 / ($1 / 1e6) }'
}

# Peak resident memory of kvtsel, in KiB: time runs it directly, so that
# no shell's memory counts.
peak_kib() { /usr/bin/time -o "$work/time.out" -f %M "$@" > /dev/null; tail -1 "$work/time.out"; }

echo "listings of $size_mib MiB from the page cache, output to /dev/null; $rounds rounds ($awk_rounds for awk)"
echo "selection: $sel1 (about 1% of the records of every shape but counting and mixed, which have few)"
echo
# cat's own throughput shows the state of the page cache, which the ratios
# depend on (see listing_of).
printf '| %-13s | %-12s | %-14s | %-13s | %-10s | %-11s |\n' shape "kvtsel / cat" "mawk / kvtsel" "kvtsel GiB/s" "cat GiB/s" "peak memory"
printf '|%s|%s|%s|%s|%s|%s|\n' --------------- -------------- ---------------- --------------- ------------ -------------
for shape in $("$generator" --shapes); do
	[ -z "$only" ] || [[ ",$only," == *",$shape,"* ]] || continue
	file=$(listing_of "$shape")
	run="'$kvtsel' $sel1 < '$file' > /dev/null"
	vs_cat=$(ratio_of "$run" "cat '$file' > /dev/null" "$rounds")
	vs_awk=-
	[ -z "$awk_cmd" ] || vs_awk=$(ratio_of "$awk_cmd -v codes=$awk_codes -f '$here/select.awk' < '$file' > /dev/null" "$run" "$awk_rounds")
	mem=-
	[ ! -x /usr/bin/time ] || mem="$(awk -v k="$(peak_kib "$kvtsel" "$sel1" < "$file")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
	printf '| %-13s | %-12s | %-14s | %-13s | %-10s | %-11s |\n' "$shape" "$vs_cat" "$vs_awk" "$(gib_of "$run" "$rounds")" \
		"$(gib_of "cat '$file' > /dev/null" "$rounds")" "$mem"
done

[ -z "$only" ] || [[ ",$only," == *",generated,"* ]] || exit 0
file=$(listing_of generated)
one="'$kvtsel' $sel1 < '$file' > /dev/null"
echo
echo "generated listing:"
echo "  50% selected:        $(ratio_of "'$kvtsel' $sel50 < '$file' > /dev/null" "cat '$file' > /dev/null" "$rounds") x cat"
echo "  1000 codes:          $(ratio_of "'$kvtsel' $sel1000 < '$file' > /dev/null" "$one" "$rounds") x the 1-code run"
echo "  cat listing | kvtsel: $(ratio_of "cat '$file' | '$kvtsel' $sel1 > /dev/null" "cat '$file' | cat > /dev/null" "$rounds") x cat listing | cat"
if [ -x /usr/bin/time ]; then
	echo "  peak memory, 2 GiB line without line end on a pipe: $(head -c $((2 << 30)) /dev/zero | peak_kib "$kvtsel" 5) KiB"
fi
