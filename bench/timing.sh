# Timing helpers for the bench scripts, sourced by them.

# Wall time of one run of a command line, in microseconds: sh runs it
# and execs its (first) command, so that no further shell is timed.
time_once() {
	local start=$EPOCHREALTIME
	sh -c "exec $1"
	local end=$EPOCHREALTIME
	echo $(( (${end/./} - ${start/./}) ))
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median over n rounds of the ratio of command a's time to command
# b's, each round running b then a; with DIGITS decimals (2 unless given).
ratio_of() {
	local a=$1 b=$2 n=$3 digits=${4:-2} ratios="" ta tb round
	for ((round = 1; round <= n; round++)); do
		tb=$(time_once "$b")
		ta=$(time_once "$a")
		ratios+="$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }') "
	done
	echo "$ratios" | median | awk -v d="$digits" '{ printf "%.*f", d, $1 }'
}
