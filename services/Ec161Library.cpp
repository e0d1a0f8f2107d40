// Library 195: elliptic curves over the GF(2^168) tower (EC-161). The machine keeps the
// curve; the arguments form a frame below sp that is read and written in place.
#include "crypto/Ec161.h"
#include "crypto/EcError.h"
#include "services/LibraryFrame.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

// The parameter block fills the whole frame: a, b, r, c and G, the last byte on top.
void setCurve(const LibraryFrame& f, EC161& ec)
{
    uint8_t parameters[EC161::parameterSize];
    for (uint16_t i = 0; i < EC161::parameterSize; ++i)
        parameters[i] = f.m.readByteAt(uint16_t(f.slot(EC161::parameterSize) + i));
    ec.setCurve(parameters);
}

void derivePrivateKey(const LibraryFrame& f, EC161& ec)
{
    enum : uint16_t { key = 6, bytes = 3 };
    f.assign(key, ec.derivePrivateKey(f.bytes(bytes)));
}

void publicKey(const LibraryFrame& f, EC161& ec)
{
    enum : uint16_t { publicKey = 6, privateKey = 3 };
    f.assign(publicKey, ec.publicKey(f.bytes(privateKey)));
}

void sharedSecret(const LibraryFrame& f, EC161& ec)
{
    enum : uint16_t { secret = 9, point = 6, privateKey = 3 };
    f.assign(secret, ec.sharedSecret(f.bytes(privateKey), f.bytes(point)));
}

void sign(const LibraryFrame& f, EC161& ec)
{
    enum : uint16_t { signature = 12, hash = 9, privateKey = 6, random = 3 };
    f.assign(signature, ec.sign(f.bytes(hash), f.bytes(privateKey), f.bytes(random)));
}

void verify(const LibraryFrame& f, EC161& ec)
{
    enum : uint16_t { flag = 11, signature = 9, hash = 6, publicKey = 3 };
    f.setFlag(flag, false);
    f.setFlag(flag, ec.verify(f.bytes(signature), f.bytes(hash), f.bytes(publicKey)));
}

void publicPoint(const LibraryFrame& f, EC161& ec)
{
    enum : uint16_t { point = 6, privateKey = 3 };
    f.assign(point, ec.publicPoint(f.bytes(privateKey)));
}

const LibraryFunction<void (*)(const LibraryFrame&, EC161&)> functions[] = {
    {1, setCurve}, {2, derivePrivateKey}, {3, publicKey}, {4, sharedSecret}, {5, sign}, {6, verify}, {7, publicPoint},
};

}  // namespace

void ec161Library(TerminalMachine& m, uint8_t function)
{
    const auto& entry = libraryFunction(m, functions, function);
    EC161& ec = m.services->ec161;
    try {
        // Every function but the curve's own needs a curve.
        if (entry.run != setCurve && ec.cofactor == 0) throw EcError(EC161::errNoCurve);
        entry.run(LibraryFrame{m}, ec);
    } catch (const EcError& e) {
        m.setSysWord(SysVar::LibError, e.libError);
    }
}

}  // namespace tessaline
