#!/usr/bin/env bash
# qvcard's one command line: --help names every option the modes take and the test
# options apart, --version, a card for vpcd where nothing listens, and an option of one
# mode given in the other is refused with status 2.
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

# The knobs for tests stand apart from the modes and the card.
test_options=$(sed -n '/^Test options/,$p' <<<"$help")
for option in --pull-after --insert-after --pause-after --answer-size --answer-delay --silent --bad-check; do
    grep -q -- "^  $option " <<<"$test_options" || fail "--help does not list $option among the test options"
done
for option in --port --pcsc --serial --keys --atr; do
    grep -q -- "^  $option " <<<"$test_options" && fail "--help lists $option among the test options"
done
# Both tools tell the one version of the project (package.sh ties it to the package's).
version=$("$1/qvtool" --version) || fail "qvtool --version ended with $?"
[[ $version =~ ^qvtool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qvtool --version: $version"
[ "$("$qvcard" --version)" = "qvcard ${version#qvtool }" ] || fail "--version: $("$qvcard" --version 2>&1)"

# Where nothing listens for the card, qvcard says so and ends at once (it used to try
# for ten seconds; the time-out only keeps a wrong build from hanging the test).
text=$(timeout 8 "$qvcard" --pcsc 127.0.0.1:1 2>&1)
status=$?
[ $status -eq 1 ] || fail "--pcsc where nothing listens: status $status, not 1: $text"
grep -qF "cannot reach vpcd at 127.0.0.1:1: Connection refused (the PC/SC service is not running" <<<"$text" ||
    fail "--pcsc where nothing listens said: $text"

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
