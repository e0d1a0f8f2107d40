// Library 200: elliptic curves over GF(2^167) (EC-167) and raw field arithmetic. The keys
// live in the program's data memory at PrivateKeyAddress and PublicKeyAddress.
#include "crypto/Ec167.h"
#include "crypto/EcError.h"
#include "services/LibraryFrame.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using Bytes = EC167::Bytes;
// The length of a stored key, for which the program must leave room at its key addresses.
constexpr uint16_t keySize = EC167::elementSize;

// The curve, and the two key addresses the program gives in its system variables.
struct Ec167Call {
    EC167& ec;
    uint16_t privateKey;
    uint16_t publicKey;
};

Bytes memory(const LibraryFrame& f, uint16_t address) { return stringBytes(f.m, StringRef{address, keySize}); }

void store(const LibraryFrame& f, uint16_t address, const Bytes& v)
{
    for (uint16_t i = 0; i < v.size(); ++i) f.m.writeByteAt(uint16_t(address + i), v[i]);
}

// The parameter block fills the whole frame: a, b, r and G, the last byte on top.
void setCurve(const LibraryFrame& f, const Ec167Call& call)
{
    uint8_t parameters[EC167::parameterSize];
    for (uint16_t i = 0; i < EC167::parameterSize; ++i)
        parameters[i] = f.m.readByteAt(uint16_t(f.slot(EC167::parameterSize) + i));
    // A new curve, accepted or not, makes the stored private key meaningless.
    auto clearPrivateKey = [&] {
        if (call.privateKey) store(f, call.privateKey, Bytes(keySize, 0));
    };
    try {
        call.ec.setCurve(parameters);
    } catch (const EcError&) {
        clearPrivateKey();
        throw;
    }
    clearPrivateKey();
}

void derivePrivateKey(const LibraryFrame& f, const Ec167Call& call)
{
    enum : uint16_t { bytes = 3 };
    Bytes k = call.ec.derivePrivateKey(f.bytes(bytes));
    store(f, call.privateKey, k);
    if (call.publicKey) store(f, call.publicKey, call.ec.publicKey(k));
}

void sharedSecret(const LibraryFrame& f, const Ec167Call& call)
{
    enum : uint16_t { secret = 6, point = 3 };
    f.assign(secret, call.ec.sharedSecret(memory(f, call.privateKey), f.bytes(point)));
}

void sign(const LibraryFrame& f, const Ec167Call& call)
{
    enum : uint16_t { signature = 6, hash = 3 };
    f.assign(signature, call.ec.sign(f.bytes(hash), memory(f, call.privateKey)));
}

// The flag is 0 from the start, and -1 only once the signature holds.
void verify(const LibraryFrame& f, const Ec167Call& call)
{
    enum : uint16_t { flag = 11, signature = 9, hash = 6, publicKey = 3 };
    f.setFlag(flag, false);
    if (call.ec.verify(f.bytes(signature), f.bytes(hash), f.bytes(publicKey))) f.setFlag(flag, true);
}

// The field functions: x is a string variable the call updates, y an element.
void fieldRandom(const LibraryFrame& f, const Ec167Call&)
{
    enum : uint16_t { result = 3 };
    f.assign(result, EC167::fieldRandom());
}

template <Bytes (*operation)(const Bytes&, const Bytes&)>
void fieldBinary(const LibraryFrame& f, const Ec167Call&)
{
    enum : uint16_t { x = 6, y = 3 };
    f.assign(x, operation(f.value(x), f.bytes(y)));
}

template <Bytes (*operation)(const Bytes&)>
void fieldUnary(const LibraryFrame& f, const Ec167Call&)
{
    enum : uint16_t { x = 3 };
    f.assign(x, operation(f.value(x)));
}

void fieldTrace(const LibraryFrame& f, const Ec167Call&)
{
    enum : uint16_t { trace = 5, element = 3 };
    f.m.writeWordAt(f.slot(trace), EC167::fieldTrace(f.bytes(element)) ? 1 : 0);
}

using Run = void (*)(const LibraryFrame&, const Ec167Call&);

// Functions 1-5 need a curve and 2-4 the private key's address too; the field
// functions, from 100 on, need neither.
const LibraryFunction<Run> functions[] = {
    {1, setCurve},
    {2, derivePrivateKey},
    {3, sharedSecret},
    {4, sign},
    {5, verify},
    {100, fieldRandom},
    {101, fieldBinary<EC167::fieldAdd>},
    {102, fieldBinary<EC167::fieldMultiply>},
    {103, fieldBinary<EC167::fieldDivide>},
    {104, fieldUnary<EC167::fieldSquare>},
    {105, fieldUnary<EC167::fieldSqrt>},
    {106, fieldUnary<EC167::fieldSolveQuadratic>},
    {107, fieldTrace},
};

}  // namespace

void ec167Library(TerminalMachine& m, uint8_t function)
{
    const auto& entry = libraryFunction(m, functions, function);
    const Ec167Call call{m.services->ec167, m.sysWord(SysVar::PrivateKeyAddress), m.sysWord(SysVar::PublicKeyAddress)};
    try {
        if (entry.number >= 2 && entry.number <= 5) {
            if (!call.ec.hasCurve()) throw EcError(EC167::errNoCurve);
            if (entry.number <= 4 && call.privateKey == 0) throw EcError(EC167::errNoKeyAddress);
        }
        entry.run(LibraryFrame{m}, call);
    } catch (const EcError& e) {
        m.setSysWord(SysVar::LibError, e.libError);
    }
}

}  // namespace tessaline
