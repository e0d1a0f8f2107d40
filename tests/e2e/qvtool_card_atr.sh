#!/usr/bin/env bash
# qvtool card atr against pcsc-tools' ATR_analysis on 200 answers-to-reset of real cards
# from its list: every field both show must agree.
#
# usage: qvtool_card_atr.sh BIN_DIR
set -u
list=/usr/share/pcsc/smartcard_list.txt
[ -x /usr/bin/ATR_analysis ] && [ -f "$list" ] ||
    { echo "SKIP qvtool_card_atr: pcsc-tools is not installed (scripts/install-deps installs it)"; exit 77; }
exec /usr/bin/python3 "$(dirname "$0")/qvtool_card_atr.py" "$1/qvtool" "$list" 200
