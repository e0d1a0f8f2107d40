// Library 195: elliptic curves over the GF(2^168) tower (EC-161). The machine keeps the
// curve; the arguments form a frame below sp that is read and written in place.
#include "crypto/Ec161.h"
#include "crypto/EcError.h"
#include "services/CryptoArguments.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using Bytes = EC161::Bytes;

// Addresses arguments by their distance below sp and pops none of them. A string argument takes
// three bytes and a flag two, which gives the offsets 3, 6, 9 and 12, and 11 for a flag beyond
// three strings.
struct Ec161Frame {
    TerminalMachine& m;

    Bytes bytes(uint16_t offset) const { return stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - offset))); }
    void assign(uint16_t offset, const Bytes& value) const
    {
        assignBytes(m, m.readStringArg(uint16_t(m.sp - offset)), value.data(), value.size());
    }
    void setFlag(uint16_t offset, bool value) const { m.writeWordAt(uint16_t(m.sp - offset), value ? 0xFFFF : 0); }
};

void runFunction(const Ec161Frame& f, EC161& ec, uint8_t function)
{
    // A cofactor of 0 marks that no curve is set. Function 1 is exempt because it sets the curve.
    if (function != 1 && ec.cofactor == 0) throw EcError(EC161::errNoCurve);
    switch (function) {
    case 1: {
        uint8_t parameters[EC161::parameterSize];
        // The parameters are not a string: they lie as raw bytes directly below sp.
        for (uint16_t i = 0; i < EC161::parameterSize; ++i)
            parameters[i] = f.m.readByteAt(uint16_t(f.m.sp - EC161::parameterSize + i));
        ec.setCurve(parameters);
        break;
    }
    case 2: f.assign(6, ec.derivePrivateKey(f.bytes(3))); break;
    case 3: f.assign(6, ec.publicKey(f.bytes(3))); break;
    case 4: f.assign(9, ec.sharedSecret(f.bytes(3), f.bytes(6))); break;
    case 5: f.assign(12, ec.sign(f.bytes(9), f.bytes(6), f.bytes(3))); break;
    case 6:
        // Cleared first because verify may throw, and the program must then not find an old true.
        f.setFlag(11, false);
        f.setFlag(11, ec.verify(f.bytes(9), f.bytes(6), f.bytes(3)));
        break;
    case 7: f.assign(6, ec.publicPoint(f.bytes(3))); break;
    }
}

}  // namespace

// Curve errors do not stop the program: they are stored in LibError, and a result string keeps its
// old value because it is assigned only after the computation. Success does not write LibError, so
// an earlier code stays there.
void ec161Library(TerminalMachine& m, uint8_t function)
{
    if (function == 0 || function > 7) m.raisePCodeError(pcBadLibraryCall);
    try {
        runFunction(Ec161Frame{m}, m.services->ec161, function);
    } catch (const EcError& e) {
        m.setSysWord(SysVar::LibError, e.libError);
    }
}

}  // namespace tessaline
