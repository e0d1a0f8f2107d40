#!/usr/bin/env bash
# An encrypted session with every algorithm code (LFSR 11 and 12, DES 21 to 24, AES 31)
# against qvcard under T=0 and T=1: the program and qvcard load the same key file, the
# program opens a session per code, echoes and reads inside it, ends it and echoes in
# the clear. The trace log shows no session data in the clear.
#
# usage: link_algorithms.sh BIN_DIR
set -u
test_name=link_algorithms
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_algorithms.qvs link_hex.qvs || exit 1
cat >"$work/keys.def" <<'KEYS'
DECLARE POLYNOMIALS = &HB4BCD35C, &H80000057
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS

hexOf() { printf '%s' "$1" | od -An -tx1 | tr 'a-f' 'A-F' | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# One line per code. The LFSR ciphers leave Algorithm and KeyNumber alone. With Le 0 the
# answer is all there is (61 xx); an exact Le gives 90 00. Under T=0 the LFSR check value
# cannot cover the Le, which stays with the terminal, so code 12 carries no command; the
# exact Le is left out where the encrypted answer outgrows it (21, 22); a command without
# Le gets its data back only under T=1.
expected() {
    local protocol=$1 code session
    for code in 11 12 21 22 23 24 31; do
        case $code in 1?) session="0000" ;; *) session="${code}02" ;; esac
        local line="$code 9000 $session"
        [ "$protocol$code" = 012 ] || line+=" 6106 secret 6103 414243"
        case $protocol$code in 012 | 021 | 022) ;; *) line+=" 9000 414243" ;; esac
        [ "$protocol" = 1 ] && line+=" 6104 04"
        echo "$line 9000 0000 9000 plain"
    done
}

for protocol in 0 1; do
    start_card "$work/card$protocol.log" --protocol "$protocol" --keys "$work/keys.def" || continue
    args=()
    [ "$protocol" = 1 ] && args=(t1)
    run_program "T=$protocol" "out$protocol.txt" link_algorithms "${args[@]}"
    expect_output "T=$protocol" "$(expected "$protocol")" "out$protocol.txt"
    stop_card

    trace="$work/trace.txt"
    for text in secret nole; do
        if grep -q "$(hexOf "$text")" "$trace"; then
            fail "T=$protocol: \"$text\" travelled in the clear"
        fi
    done
    count=$(grep "^->" "$trace" | grep -c "$(hexOf plain)")
    [ "$count" = 7 ] || fail "T=$protocol: $count clear echoes in the trace, expected 7"
done
