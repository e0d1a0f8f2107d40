#!/usr/bin/env bash
# qvcard's one command line: --help names every option the modes take, and an option
# of one mode given in the other is refused with status 2.
#
# usage: qvcard_options.sh BIN_DIR
set -u
qvcard=$1/qvcard
[ -x "$qvcard" ] || { echo "qvcard_options: no $qvcard"; exit 1; }
fail() { echo "qvcard_options: $*"; exit 1; }

help=$("$qvcard" --help) || fail "--help ended with $?"
for option in --port --pcsc --answer-size --atr --ifsc --insert-after --pause-after --serial --model \
    --answer-delay --silent --bad-check --protocol --offer-t1 --ta1 --historical --keys --files --log \
    --no-card --pull-after; do
    grep -q -- "^  $option " <<<"$help" || fail "--help does not list $option"
done

refuse() {
    local expected=$1
    shift
    local text
    text=$("$qvcard" "$@" 2>&1 >/dev/null)
    local status=$?
    [ $status -eq 2 ] || fail "$*: status $status, not 2"
    [ "$(head -1 <<<"$text")" = "qvcard: $expected" ] || fail "$*: said \"$(head -1 <<<"$text")\""
}
refuse "--silent goes with --serial only" --silent
refuse "--port does not go with --serial" --serial /nonexistent/link --model Kestrel --port 201
refuse "--serial needs a path and --model a name" --serial /nonexistent/link
refuse "unknown option --bogus" --bogus
echo "qvcard_options: passed"
