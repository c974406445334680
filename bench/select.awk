# The same selection in awk, for comparison: the header through its end
# line, an empty line, then the records whose code is in `codes` (hex,
# separated by commas).
BEGIN {
	n = split(tolower(codes), list, ",")
	for (i = 1; i <= n; i++) {
		c = list[i]
		sub(/^x/, "", c)
		sub(/^0+/, "", c)
		wanted[c] = 1
	}
	header = 1
}
header {
	print
	if (substr($0, 1, 19) == ";;;;;;;;;;;;;;;;;;;") {
		header = 0
		print ""
	}
	next
}
/^minor=0x/ {
	code = tolower(substr($0, 9))
	sub(/[^0-9a-f].*/, "", code)
	sub(/^0+/, "", code)
	selecting = (code in wanted)
}
selecting { print }
