#!/usr/bin/python3
"""Real answers-to-reset against the executor, with pcsc-tools and pyscard as the judges.

  list FILE SEED COUNT       the concrete ATRs of pcsc-tools' list FILE (no wildcards, no
                             ranges), each once; COUNT of them drawn with SEED (0: all)
  shard BIN_DIR READER IN OUT
                             for each ATR of IN: qvcard --pcsc serves it in READER (the
                             first reader of the private pcscd, port 100 of the executor);
                             pyscard connects and sends a command; the built-in reader
                             test resets and exchanges; then the same on the virtual
                             reader (port 201). One line of JSON per ATR goes to OUT.
  report OUT...              adds the shards' lines up; exits 1 on a disagreement

The decoding of the reader test is compared with ATR_analysis (pcsc-tools) on the
convention, the protocols, TA1's Fi and Di, TC1, the IFSC and the check byte.
"""
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

CONCRETE = re.compile(r"^3[BF]( [0-9A-F]{2})*\s*$")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
# A command every card answers with some status word: the stand-in card's echo, case 3.
PYSCARD_COMMAND = bytes.fromhex("0030000005") + b"hello"


def concrete_atrs(path):
    seen, atrs = set(), []
    with open(path, encoding="latin-1") as source:
        for line in source:
            line = line.rstrip()
            if CONCRETE.match(line) and line not in seen:
                seen.add(line)
                atrs.append(line)
    return atrs


def analyse(atr, cache):
    """ATR_analysis's reading of the fields the reader test shows."""
    # A fresh, empty list in the cache folder keeps the tool from fetching a newer list
    # from the network when it does not know the card.
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    done = subprocess.run(["ATR_analysis", atr], env=env, capture_output=True, text=True, timeout=30)
    text = ANSI.sub("", done.stdout).split("Possibly identified")[0]
    fields = {"convention": "inverse" if "Inverse Convention" in text else "direct"}
    named = {int(t) for t in re.findall(r"TD\(\d+\) = [0-9A-F]{2} --> .*Protocol T = (\d+)", text)}
    fields["protocols"] = sorted(named & {0, 1} or {0})
    protocols = set(fields["protocols"])
    ta1 = re.search(r"TA\(1\) = ([0-9A-F]{2}) --> Fi=(\w+), Di=(\w+)", text)
    fields["ta1"] = [ta1.group(1), number(ta1.group(2)), number(ta1.group(3))] if ta1 else ["absent", 372, 1]
    tc1 = re.search(r"TC\(1\) = ([0-9A-F]{2})", text)
    fields["tc1"] = int(tc1.group(1), 16) if tc1 else None
    if 1 in protocols:
        ifsc = re.search(r"IFSC: (\d+)", text)
        fields["ifsc"] = int(ifsc.group(1)) if ifsc else 32
    tck = re.search(r"TCK = [0-9A-F]{2} (\(correct checksum\)|WRONG)", text)
    if tck:
        fields["tck"] = "correct" if tck.group(1).startswith("(") else "wrong"
    else:
        # ISO/IEC 7816-3 asks for the check byte as soon as a protocol other than T=0 is named.
        fields["tck"] = "missing" if named - {0} else "absent"
    # Where the answer breaks ISO/IEC 7816-3 as the tool reads it, a refusal is right.
    broken = []
    if fields["tck"] in ("wrong", "missing"):
        broken.append("check byte " + fields["tck"])
    elif fields["tck"] == "correct" and not named - {0}:
        broken.append("a check byte where only T=0 is named")
    # The tool stops without a word when the answer ends before its historical bytes.
    count = re.search(r"K: (\d+)", text)
    cut = count and int(count.group(1)) and "+ Historical bytes" not in text
    if "ERROR!" in text or cut or done.returncode or done.stderr.strip():
        broken.append("length")
    if fields.get("ifsc") in (0, 255):
        broken.append("IFSC %d" % fields["ifsc"])
    if 0 in fields["ta1"][1:]:
        broken.append("reserved Fi or Di")
    fields["broken"] = broken
    return fields


def number(text):
    return 0 if text == "RFU" else int(text)


def decoded(output):
    """The reader test's own reading: reset status, the decoding and the echo's result."""
    result = {}
    reset = re.search(r"^Reset:\s+([0-9A-F]{4})", output, re.M)
    result["reset"] = reset.group(1) if reset else None
    shown = re.search(r"^Answer-to-reset:\s+(.*?)\nConvention:", output, re.M | re.S)
    if shown:
        # The console wraps the line at 80 columns, at times inside a byte.
        digits = "".join(shown.group(1).split())
        result["atr"] = " ".join(digits[i:i + 2] for i in range(0, len(digits), 2))
    fields = {}
    convention = re.search(r"^Convention:\s+(\w+)", output, re.M)
    if convention:
        fields["convention"] = convention.group(1)
    protocols = re.search(r"^Protocols:\s+(.*)$", output, re.M)
    if protocols:
        fields["protocols"] = sorted(int(t) for t in re.findall(r"T=(\d)", protocols.group(1)))
    ta1 = re.search(r"^TA1 \(speed\):\s+(absent|[0-9A-F]{2}), Fi (\d+), Di (\d+)", output, re.M)
    if ta1:
        fields["ta1"] = [ta1.group(1), int(ta1.group(2)), int(ta1.group(3))]
    guard = re.search(r"^Extra guard time:\s+(\d+) etu( \(no TC1\))?", output, re.M)
    if guard:
        fields["tc1"] = None if guard.group(2) else int(guard.group(1))
    ifsc = re.search(r"^IFSC:\s+(\d+)", output, re.M)
    if ifsc:
        fields["ifsc"] = int(ifsc.group(1))
    result["fields"] = fields
    echo = re.search(r"^\s+\d+ bytes: ([0-9A-F]{4}) (.*)$", output, re.M)
    result["echo"] = echo.group(1) if echo else None
    result["echo_correct"] = bool(echo) and "echo correct" in echo.group(2)
    return result


class Shard:
    def __init__(self, bin_dir, reader, work):
        from smartcard import scard
        self.scard = scard
        self.bin_dir, self.reader, self.work = bin_dir, reader, work
        self.cache = os.path.join(work, "cache")
        os.makedirs(self.cache, exist_ok=True)
        open(os.path.join(self.cache, "smartcard_list.txt"), "w").close()
        result, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        if result != scard.SCARD_S_SUCCESS:
            sys.exit("SCardEstablishContext: " + scard.SCardGetErrorMessage(result))

    def state(self):
        scard = self.scard
        result, states = scard.SCardGetStatusChange(self.context, 0, [(self.reader, scard.SCARD_STATE_UNAWARE)])
        return states[0][1] if result == scard.SCARD_S_SUCCESS else 0

    def wait_state(self, flag, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.state() & flag:
                return True
            time.sleep(0.02)
        return False

    def card(self, atr, extra):
        """Starts qvcard with the ATR; returns the process once it serves."""
        log = os.path.join(self.work, "card.log")
        if os.path.exists(log):
            os.remove(log)
        command = [os.path.join(self.bin_dir, "qvcard"), "--log", log, "--atr", atr] + extra
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open(log, encoding="latin-1") as text:
                    if "qvcard: serving" in text.read():
                        return process
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        self.stop(process)
        return None

    @staticmethod
    def stop(process):
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def pyscard(self):
        scard = self.scard
        result, card, protocol = scard.SCardConnect(
            self.context, self.reader, scard.SCARD_SHARE_EXCLUSIVE, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        if result != scard.SCARD_S_SUCCESS:
            return {"usable": False, "why": "SCardConnect " + hex(result & 0xFFFFFFFF)}
        pci = scard.SCARD_PCI_T0 if protocol == scard.SCARD_PROTOCOL_T0 else scard.SCARD_PCI_T1
        result, answer = scard.SCardTransmit(card, pci, list(PYSCARD_COMMAND))
        scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)
        if result != scard.SCARD_S_SUCCESS or len(answer) < 2:
            return {"usable": False, "why": "SCardTransmit " + hex(result & 0xFFFFFFFF)}
        return {"usable": True, "protocol": 0 if protocol == scard.SCARD_PROTOCOL_T0 else 1,
                "answer": bytes(answer).hex().upper()}

    def readertest(self, port):
        done = subprocess.run([os.path.join(self.bin_dir, "qvrun"), str(port), "1"], cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                              errors="replace")
        result = decoded(done.stdout)
        result["exit"] = done.returncode
        return result

    def one(self, atr):
        entry = {"atr": atr, "expected": analyse(atr, self.cache)}
        process = self.card(atr, ["--pcsc", os.environ["QV_VPCD"]])
        if not process:
            entry["pyscard"] = {"usable": False, "why": "qvcard did not start"}
            return entry
        try:
            if not self.wait_state(self.scard.SCARD_STATE_PRESENT):
                entry["pyscard"] = {"usable": False, "why": "pcscd never saw the card"}
                return entry
            entry["pyscard"] = self.pyscard()
            entry["pcsc"] = self.readertest(100)
        finally:
            self.stop(process)
            if not self.wait_state(self.scard.SCARD_STATE_EMPTY):
                entry["stuck"] = True
        process = self.card(atr, ["--port", "201"])
        if process:
            try:
                entry["virtual"] = self.readertest(201)
            finally:
                self.stop(process)
        return entry


def agrees(entry, reader):
    """What the executor got wrong on one reader, as a list of texts (empty: it agrees)."""
    got = entry.get(reader)
    if not got:
        return ["no run"]
    if got["reset"] != "9000":
        return ["reset " + str(got["reset"])]
    problems = []
    if got.get("atr") != entry["atr"]:
        problems.append("shows the ATR as %s" % got.get("atr"))
    expected = entry["expected"]
    for key, value in got["fields"].items():
        if expected[key] != value:
            problems.append("%s %s, ATR_analysis %s" % (key, value, expected.get(key)))
    if expected["tck"] == "wrong":
        problems.append("accepted a wrong check byte")
    if got["echo"] not in ("9000",) and not (got["echo"] or "").startswith("61"):
        problems.append("echo " + str(got["echo"]))
    elif not got["echo_correct"]:
        problems.append("echo answered wrongly")
    return problems


def byte_level(entry):
    """ATRs the executor's own T=0/T=1 engine can serve: no CRC announced for T=1."""
    data = bytes.fromhex(entry["atr"])
    y, position, protocol = data[1] >> 4, 2, 0
    level = 1
    while True:
        ta, tb, tc = (y & 1), (y >> 1) & 1, (y >> 2) & 1
        if level >= 3 and protocol == 1 and tc:
            tc_value = data[position + ta + tb]
            if tc_value & 1:
                return False
        position += ta + tb + tc
        if not y & 8 or position >= len(data):
            return True
        td = data[position]
        position += 1
        y, protocol, level = td >> 4, td & 0x0F, level + 1


def check(label, reader, entries):
    """Prints what went wrong; returns the count of faults (a malformed ATR refused is none)."""
    refused, faults = [], 0
    for entry in entries:
        problems = agrees(entry, reader)
        if not problems:
            continue
        if problems == ["reset 67A3"] and entry["expected"]["broken"]:
            refused.append(entry)
            continue
        faults += 1
        print("  %-7s %s: %s" % (label, entry["atr"], "; ".join(problems)))
    if refused:
        print("  %s: %d of them break ISO/IEC 7816-3 as ATR_analysis reads them and are refused "
              "with 67A3 (bad answer-to-reset):" % (label, len(refused)))
        for entry in refused:
            print("    %s: %s" % (entry["atr"], ", ".join(entry["expected"]["broken"])))
    return faults


def report(paths):
    entries = []
    for path in paths:
        with open(path) as lines:
            entries += [json.loads(line) for line in lines if line.strip()]
    usable = [e for e in entries if e.get("pyscard", {}).get("usable")]
    print("%d of %d real ATRs that pyscard can use work in the executor (of %d tried)"
          % (sum(not agrees(e, "pcsc") for e in usable), len(usable), len(entries)))
    wrong = check("PC/SC", "pcsc", usable)
    # pyscard uses nearly every ATR of the list (3,787 of 3,803); far fewer means the
    # harness, not the executor, is failing, and would leave nothing to judge.
    if len(usable) < 0.9 * len(entries) or not entries:
        wrong += 1
        print("  pyscard could use only %d of the %d ATRs: %s" % (len(usable), len(entries), ", ".join(
            sorted({e.get("pyscard", {}).get("why", "?") for e in entries if e not in usable}))))
    served = [e for e in usable if byte_level(e)]
    print("%d of %d of them without CRC work on the virtual reader"
          % (sum(not agrees(e, "virtual") for e in served), len(served)))
    wrong += check("virtual", "virtual", served)
    for entry in entries:
        if entry.get("stuck"):
            wrong += 1
            print("  %s: the reader still showed a card after qvcard ended" % entry["atr"])
    return 1 if wrong else 0


def main(args):
    if args[0] == "list":
        atrs = concrete_atrs(args[1])
        count = int(args[3])
        if count and count < len(atrs):
            atrs = random.Random(int(args[2])).sample(atrs, count)
        print("\n".join(atrs))
    elif args[0] == "shard":
        bin_dir, reader, source, target = args[1:5]
        shard = Shard(bin_dir, reader, os.path.dirname(os.path.abspath(target)))
        with open(source) as atrs, open(target, "w") as out:
            for atr in atrs:
                if atr.strip():
                    out.write(json.dumps(shard.one(atr.strip())) + "\n")
                    out.flush()
    elif args[0] == "report":
        sys.exit(report(args[1:]))


if __name__ == "__main__":
    main(sys.argv[1:])
