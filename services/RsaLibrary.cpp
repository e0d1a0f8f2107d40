// Library 196: RSA. The arguments form a frame below sp that is read and written in place;
// failures the program may test land in LibError. A BigNumberException (a modulus or prime
// of 0, p = 1) is deliberately not caught: it ends the run.
#include "crypto/Rsa.h"
#include "services/CryptoArguments.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// Passed for an empty result, which may have no array at all.
const uint8_t noBytes = 0;

using rsa::Bytes;

// The frame of one call: slots are addressed by their offset below sp.
struct RsaFrame {
    TerminalMachine& m;

    Bytes bytes(uint16_t offset) const { return stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - offset))); }
    int16_t word(uint16_t offset) const { return int16_t(m.readWordAt(uint16_t(m.sp - offset))); }
    StringRef variable(uint16_t offset) const { return m.readStringArg(uint16_t(m.sp - offset)); }
    rsa::PrivateKey key() const { return {bytes(9), bytes(6), bytes(3)}; }

    void assign(uint16_t offset, const Bytes& value) const
    {
        assignBytes(m, variable(offset), value.empty() ? &noBytes : value.data(), value.size());
    }
    void setFlag(uint16_t offset, bool value) const { m.writeWordAt(uint16_t(m.sp - offset), value ? 0xFFFF : 0); }
};

// A result the program's strings cannot hold (keys of more than 254 bytes) is a key-size error.
const Bytes& fitting(const Bytes& value)
{
    if (value.size() > 254) throw rsa::RsaError(rsa::errKeySize);
    return value;
}

void runFunction(const RsaFrame& f, uint8_t function)
{
    switch (function) {
    case 0:
        f.setFlag(7, false);
        f.setFlag(7, rsa::isPrime(f.bytes(5), f.word(2)));
        break;
    case 1: {
        f.assign(9, {});
        f.assign(6, {});
        f.assign(3, {});
        rsa::PrivateKey key = rsa::generateKey(f.word(13), f.word(11));
        f.assign(9, key.p);
        f.assign(6, key.q);
        f.assign(3, key.e);
        break;
    }
    case 2: try { f.assign(9, rsa::modulus(f.bytes(6), f.bytes(3)));
        } catch (const rsa::RsaError&) {
            f.assign(9, {});
            throw;
        }
        break;
    case 3: f.assign(9, rsa::publicOperation(f.bytes(9), f.bytes(6), f.bytes(3))); break;
    case 4: try { f.assign(12, fitting(rsa::privateOperation(f.bytes(12), f.key())));
        } catch (const rsa::RsaError&) {
            f.assign(12, {});
            throw;
        }
        break;
    case 5: {
        Bytes hash = f.bytes(15);
        rsa::PrivateKey key{f.bytes(12), f.bytes(9), f.bytes(6)};
        try {
            f.assign(3, fitting(rsa::sign(hash, key)));
        } catch (const rsa::RsaError& e) {
            if (e.libError != rsa::errArgument && e.libError != rsa::errModulusTooShort) f.assign(3, {});
            throw;
        }
        break;
    }
    case 6:
        f.setFlag(14, false);
        f.setFlag(14, rsa::verify(f.bytes(12), f.bytes(9), f.bytes(6), f.bytes(3)));
        break;
    case 7: f.assign(9, rsa::encryptPkcs1(f.bytes(9), f.bytes(6), f.bytes(3))); break;
    case 8: {
        f.setFlag(14, false);
        std::optional<Bytes> plain = rsa::decryptPkcs1(f.bytes(12), f.key());
        if (plain) {
            f.assign(12, *plain);
            f.setFlag(14, true);
        }
        break;
    }
    case 9: f.assign(12, rsa::encryptOaep(f.bytes(12), f.bytes(9), f.bytes(6), f.bytes(3))); break;
    case 10: {
        f.setFlag(17, false);
        std::optional<Bytes> plain = rsa::decryptOaep(f.bytes(15), f.bytes(12), f.key());
        if (plain) {
            f.assign(15, *plain);
            f.setFlag(17, true);
        }
        break;
    }
    }
}

}  // namespace

void rsaLibrary(TerminalMachine& m, uint8_t function)
{
    if (function > 10) m.raisePCodeError(pcBadLibraryCall);
    try {
        runFunction(RsaFrame{m}, function);
    } catch (const rsa::RsaError& e) {
        m.setSysWord(SysVar::LibError, e.libError);
    }
}

}  // namespace tessaline
