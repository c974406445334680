#!/usr/bin/env bash
# Times one kvtsel binary against another on every shape of listing,
# each run directly (no shell between), from the page cache, output to
# /dev/null; within a round the two run one after the other, and a ratio
# is the median over the rounds of NEW's time over OLD's. Also on a
# pipe: `cat listing | kvtsel`. The listings go to a temporary folder,
# removed at the end unless -k is given.
#
#   bench/ab.sh [-g GENERATOR] [-m SIZE_MIB] [-r ROUNDS] [-k] OLD NEW
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
generator="$here/../build/bench/generate_listing"
size_mib=64
rounds=11
keep=
while getopts "g:m:r:k" opt; do
	case $opt in
	g) generator=$OPTARG ;;
	m) size_mib=$OPTARG ;;
	r) rounds=$OPTARG ;;
	k) keep=1 ;;
	*) echo "usage: $0 [-g GENERATOR] [-m SIZE_MIB] [-r ROUNDS] [-k] OLD NEW" >&2; exit 2 ;;
	esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || { echo "usage: $0 [-g GENERATOR] [-m SIZE_MIB] [-r ROUNDS] [-k] OLD NEW" >&2; exit 2; }
old=$1 new=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kvtsel-ab.XXXXXX")
if [ -n "$keep" ]; then
	echo "listings kept in $work"
else
	trap 'rm -rf "$work"' EXIT
	echo "listings in $work, removed at the end (-k keeps them)"
fi
sel=$("$generator" --select 1 2>/dev/null)

# time_once, median and ratio_of.
. "$here/timing.sh"

echo "$size_mib MiB listings, $rounds rounds, codes $sel; new / old:"
for shape in $("$generator" --shapes); do
	file="$work/$shape.lst"
	"$generator" --shape "$shape" $((size_mib << 20)) > "$file"
	cat "$file" > /dev/null
	printf '  %-13s %s\n' "$shape" "$(ratio_of "'$new' $sel < '$file' > /dev/null" "'$old' $sel < '$file' > /dev/null" "$rounds" 3)"
	if [ "$shape" = generated ]; then
		printf '  %-13s %s\n' "pipe" "$(ratio_of "cat '$file' | '$new' $sel > /dev/null" "cat '$file' | '$old' $sel > /dev/null" "$rounds" 3)"
	else
		rm -f "$file"
	fi
done
