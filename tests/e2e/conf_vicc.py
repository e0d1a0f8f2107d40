#!/usr/bin/python3
"""vicc, Debian's virtual smart card (vsmartcard-vpicc), as a card in a vpcd reader.

  conf_vicc.py HOST:PORT [ATR]

Its ISO 7816 card, with the answer-to-reset ATR (hexadecimal) instead of its own T=1
one when given: the card's logic does not depend on the protocol, so a T=0 ATR makes it a
T=0 card for pcscd. Debian's package installs the library outside the interpreter's path
and imports the cipher module under its older name; both are mended here.
"""
import logging
import os
import sys
import tempfile

LIBRARY = "/usr/lib/python3/site-packages/virtualsmartcard"


def main(args):
    host, port = args[0].rsplit(":", 1)
    sys.path.insert(0, LIBRARY)
    try:
        import Crypto  # noqa: F401
    except ImportError:
        import Cryptodome
        shim = tempfile.mkdtemp(prefix="qvvicc.")
        os.symlink(os.path.dirname(Cryptodome.__file__), os.path.join(shim, "Crypto"))
        sys.path.insert(0, shim)
    from virtualsmartcard.VirtualSmartcard import VirtualICC
    card = VirtualICC(None, "iso7816", host, int(port), logginglevel=logging.WARNING)
    if len(args) > 1:
        card.os.atr = bytes.fromhex("".join(args[1:]))
    card.run()


if __name__ == "__main__":
    main(sys.argv[1:])
