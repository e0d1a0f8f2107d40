"""Compares qvtool card atr with pcsc-tools' ATR_analysis on ATRs of its list of real
cards: every field both show must agree. usage: qvtool_card_atr.py QVTOOL LIST COUNT"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

qvtool, list_file, count = sys.argv[1], sys.argv[2], int(sys.argv[3])

atrs = []
with open(list_file, encoding="utf-8", errors="replace") as f:
    for line in f:
        line = line.strip()
        if re.fullmatch(r"3[BF]( [0-9A-Fa-f]{2})+", line):
            atrs.append(line)
step = max(1, len(atrs) // count)
atrs = atrs[::step][:count]

# ATR_analysis looks a card up in a cached copy of the list and refreshes a stale copy
# from the network: a fresh copy in a cache of our own, and no downloader on the path.
cache = tempfile.mkdtemp()
os.makedirs(os.path.join(cache, "home"))
with open(list_file, "rb") as src, open(os.path.join(cache, "smartcard_list.txt"), "wb") as dst:
    dst.write(src.read())
env = dict(os.environ, HOME=os.path.join(cache, "home"), XDG_CACHE_HOME=cache, PATH="/nonexistent")


def theirs(atr):
    out = subprocess.run(["/usr/bin/ATR_analysis", atr], capture_output=True, text=True, env=env, timeout=30).stdout
    out = re.sub(r"\x1b\[[0-9;]*m", "", out).split("Possibly identified")[0]
    if "ERROR" in out:
        return None  # a list entry the tool itself calls malformed
    f = {"bytes": [], "protocols": [], "ifsc": [], "bwi": [], "edc": [], "tags": []}
    for line in out.splitlines():
        if m := re.match(r"\+ TS = (..) --> (\w+) Convention", line):
            f["TS"] = (m[1], m[2].lower())
        if m := re.match(r"\+ T0 = (..), Y\(1\): (\d{4}), K: (\d+)", line):
            f["T0"] = (m[1], m[2], int(m[3]))
        if m := re.match(r"\s+T([ABCD])\((\d+)\) = (..)", line):
            f["bytes"].append(f"T{m[1]}{m[2]}={m[3]}")
        if m := re.search(r"Fi=(\d+), Di=(\d+), (\d+) cycles/ETU", line):
            f["FiDi"] = (int(m[1]), int(m[2]), int(m[3]))
        if m := re.search(r"(\d+) bits/s at 4 MHz, fMax for Fi = ([\d.]+) MHz => (\d+) bits/s", line):
            f["speed"] = (int(m[1]), m[2], int(m[3]))
        if m := re.search(r"Protocol T = (\d+)", line):
            f["protocols"].append(int(m[1]))
        if m := re.search(r"IFSC: (\d+)", line):
            f["ifsc"].append(int(m[1]))
        if m := re.search(r"Block Waiting Integer: (\d+) - Character Waiting Integer: (\d+)", line):
            f["bwi"].append((int(m[1]), int(m[2])))
        if m := re.search(r"Extra guard time: (\d+)", line):
            f["guard"] = int(m[1])
        if m := re.search(r"Error detection code: (\w+)", line):
            f["edc"].append(m[1])
        if m := re.match(r"\+ Historical bytes: (.*)", line):
            f["historical"] = m[1].strip()
        if m := re.search(r"Category indicator byte: (..)", line):
            f["category"] = m[1]
        if m := re.search(r"Tag: ([0-9A-F]), len: ([0-9A-F])", line):
            f["tags"].append((m[1], int(m[2], 16)))
        if m := re.match(r"\+ TCK = (..) \(correct checksum\)", line):
            f["TCK"] = (m[1], "correct")
        if m := re.match(r"\+ TCK = (..) WRONG CHECKSUM, expected (..)", line):
            f["TCK"] = (m[1], m[2])
    return f


def ours(atr):
    run = subprocess.run([qvtool, "card", "atr", "--atr", atr], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        raise SystemExit(f"qvtool card atr --atr '{atr}' ended with {run.returncode}: {run.stderr}")
    f = {"bytes": [], "protocols": [], "ifsc": [], "bwi": [], "edc": [], "tags": []}
    for line in run.stdout.splitlines():
        if m := re.match(r"TS = (..)  (\w+) convention", line):
            f["TS"] = (m[1], m[2])
        if m := re.match(r"T0 = (..)  Y1 = (\d{4}), K = (\d+)", line):
            f["T0"] = (m[1], m[2], int(m[3]))
        if m := re.match(r"T([ABCD])(\d+) = (..)  ", line):
            f["bytes"].append(f"T{m[1]}{m[2]}={m[3]}")
        if m := re.search(r"Fi = (\d+), Di = (\d+): (\d+) cycles per ETU", line):
            f["FiDi"] = (int(m[1]), int(m[2]), int(m[3]))
        if m := re.search(r"(\d+) bit/s at 4 MHz \(fmax ([\d.]+) MHz: (\d+) bit/s\)", line):
            f["speed"] = (int(m[1]), m[2], int(m[3]))
        if m := re.match(r"TD\d+ = ..  .*protocol T=(\d+)", line):
            f["protocols"].append(int(m[1]))
        if m := re.search(r"T=1 IFSC = (\d+)", line):
            f["ifsc"].append(int(m[1]))
        if m := re.search(r"T=1 BWI = (\d+), CWI = (\d+)", line):
            f["bwi"].append((int(m[1]), int(m[2])))
        if m := re.search(r"extra guard time (\d+)", line):
            f["guard"] = int(m[1])
        if m := re.search(r"T=1 error detection: (\w+)", line):
            f["edc"].append(m[1])
        if m := re.match(r"historical bytes \(\d+\): (.*?)  \"", line):
            f["historical"] = m[1]
        if m := re.match(r"  category (..):", line):
            f["category"] = m[1]
        if m := re.match(r"  tag ([0-9A-F]), length (\d+)", line):
            f["tags"].append((m[1], int(m[2])))
            if "cut short" in line:
                f["tagsCut"] = True
        if m := re.match(r"TCK = (..)  correct", line):
            f["TCK"] = (m[1], "correct")
        if m := re.match(r"TCK = (..)  wrong: expected (..)", line):
            f["TCK"] = (m[1], m[2])
    return f


compared = disagreements = 0
for atr in atrs:
    a = theirs(atr)
    if a is None:
        continue
    b = ours(atr)
    compared += 1
    # Past an object longer than the bytes left, the two walks part ways.
    if b.pop("tagsCut", False):
        del b["tags"]
    for key in sorted(set(a) & set(b)):
        # A list both leave empty, or one leaves empty, is a field not both show.
        if isinstance(a[key], list) and (not a[key] or not b[key]):
            continue
        if a[key] != b[key]:
            disagreements += 1
            print(f"{atr}: {key}: ATR_analysis {a[key]!r}, qvtool {b[key]!r}")
shutil.rmtree(cache)
print(f"{compared} answers-to-reset compared, {disagreements} disagreements")
sys.exit(1 if disagreements or compared < count // 2 else 0)
