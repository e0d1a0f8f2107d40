#!/usr/bin/python3
"""An independent PC/SC client (pyscard) for the PC/SC end-to-end tests and the benchmark.

  wait READER present|empty|exclusive
                              until pcscd sees the reader's card so (exclusive: held
                              by a client in exclusive mode)
  hold READER FILE            connect exclusively, say "holding", keep the card until FILE exists
  connect READER              try an exclusive connection; print the result's name
  apdus READER HEX...         send each command; print each answer as hexadecimal
  bench READER HEX N          N round trips of the command; print microseconds per round trip
"""
import os
import sys
import time

from smartcard import scard


def context():
    result, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if result != scard.SCARD_S_SUCCESS:
        sys.exit("SCardEstablishContext: " + scard.SCardGetErrorMessage(result))
    return ctx


def name(code):
    for key, value in vars(scard).items():
        if key.startswith(("SCARD_E_", "SCARD_W_", "SCARD_F_", "SCARD_S_")) and value == code:
            return key
    return hex(code)


def connect(ctx, reader):
    result, card, protocol = scard.SCardConnect(
        ctx, reader, scard.SCARD_SHARE_EXCLUSIVE, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    if result != scard.SCARD_S_SUCCESS:
        sys.exit("SCardConnect: " + name(result))
    pci = scard.SCARD_PCI_T0 if protocol == scard.SCARD_PROTOCOL_T0 else scard.SCARD_PCI_T1
    return card, pci


def transmit(card, pci, command):
    result, answer = scard.SCardTransmit(card, pci, command)
    if result != scard.SCARD_S_SUCCESS:
        sys.exit("SCardTransmit: " + name(result))
    return answer


def wait(reader, wanted):
    ctx = context()
    flag = {"present": scard.SCARD_STATE_PRESENT, "empty": scard.SCARD_STATE_EMPTY,
            "exclusive": scard.SCARD_STATE_EXCLUSIVE}[wanted]
    # Asks for the state as it is now every 50 ms rather than waiting for a change to be
    # signalled: a change that happens while no request is pending is seen all the same.
    seen = "nothing"
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        result, states = scard.SCardGetStatusChange(ctx, 0, [(reader, scard.SCARD_STATE_UNAWARE)])
        if result == scard.SCARD_S_SUCCESS:
            seen = hex(states[0][1])
            if states[0][1] & flag:
                print(wanted)
                return
        elif result != scard.SCARD_E_TIMEOUT:
            sys.exit("SCardGetStatusChange: " + name(result))
        time.sleep(0.05)
    sys.exit("still not %s (last state %s)" % (wanted, seen))


def main(args):
    command, reader = args[0], args[1]
    if command == "wait":
        wait(reader, args[2])
        return
    ctx = context()
    if command == "connect":
        result, card, _ = scard.SCardConnect(
            ctx, reader, scard.SCARD_SHARE_EXCLUSIVE, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        print(name(result))
        if result == scard.SCARD_S_SUCCESS:
            scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)
        return
    card, pci = connect(ctx, reader)
    if command == "hold":
        print("holding", flush=True)
        while not os.path.exists(args[2]):
            time.sleep(0.02)
    elif command == "apdus":
        for text in args[2:]:
            print(bytes(transmit(card, pci, list(bytes.fromhex(text)))).hex(" ").upper())
    elif command == "bench":
        apdu = list(bytes.fromhex(args[2]))
        count = int(args[3])
        transmit(card, pci, apdu)
        start = time.perf_counter()
        for _ in range(count):
            transmit(card, pci, apdu)
        print("%.1f" % ((time.perf_counter() - start) * 1e6 / count))
    scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)


if __name__ == "__main__":
    main(sys.argv[1:])
