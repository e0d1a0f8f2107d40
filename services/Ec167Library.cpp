// Library 200: elliptic curves over GF(2^167) (EC-167) and raw field arithmetic. The keys
// live in the program's data memory at PrivateKeyAddress and PublicKeyAddress.
#include "crypto/Ec167.h"
#include "crypto/EcError.h"
#include "services/CryptoArguments.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using Bytes = EC167::Bytes;
// The length of a stored key, for which the program must leave room at its key addresses.
constexpr uint16_t keySize = EC167::elementSize;

// Reaches arguments by their distance below sp, like strings of three bytes each, and also plain
// memory, where the keys lie without a string descriptor.
struct Ec167Frame {
    TerminalMachine& m;

    Bytes bytes(uint16_t offset) const { return stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - offset))); }
    StringRef variable(uint16_t offset) const { return m.readStringArg(uint16_t(m.sp - offset)); }
    // The current value of a string variable, which the field functions update.
    Bytes value(uint16_t offset) const { return stringBytes(m, m.resolveString(variable(offset))); }
    void assign(uint16_t offset, const Bytes& v) const { assignBytes(m, variable(offset), v.data(), v.size()); }

    // The StringRef is built from the bare address, so keySize bytes are read whatever they hold.
    Bytes memory(uint16_t address) const { return stringBytes(m, StringRef{address, keySize}); }
    void store(uint16_t address, const Bytes& v) const
    {
        for (uint16_t i = 0; i < v.size(); ++i) m.writeByteAt(uint16_t(address + i), v[i]);
    }
};

// Runs functions 1 to 5. An address variable of 0 means the program has given no place for that
// key, and nothing is then stored there.
void runCurveFunction(const Ec167Frame& f, EC167& ec, uint8_t function)
{
    const uint16_t privateKey = f.m.sysWord(SysVar::PrivateKeyAddress);
    const uint16_t publicKey = f.m.sysWord(SysVar::PublicKeyAddress);
    if (function == 1) {
        uint8_t parameters[EC167::parameterSize];
        for (uint16_t i = 0; i < EC167::parameterSize; ++i)
            parameters[i] = f.m.readByteAt(uint16_t(f.m.sp - EC167::parameterSize + i));
        // A new curve, accepted or not, makes the stored private key meaningless.
        auto clearPrivateKey = [&] {
            // Writes keySize zero bytes over the key.
            if (privateKey) f.store(privateKey, Bytes(keySize, 0));
        };
        try {
            ec.setCurve(parameters);
        } catch (const EcError&) {
            clearPrivateKey();
            // Passed on so that ec167Library still records the error code after the key is
            // cleared.
            throw;
        }
        clearPrivateKey();
        return;
    }
    if (!ec.hasCurve()) throw EcError(EC167::errNoCurve);
    // Functions 2 to 4 write or read the stored private key, so they need its address; verify
    // takes all its inputs from the frame.
    if (function <= 4 && privateKey == 0) throw EcError(EC167::errNoKeyAddress);
    switch (function) {
    case 2: {
        Bytes k = ec.derivePrivateKey(f.bytes(3));
        f.store(privateKey, k);
        // The public key is optional: it is computed and stored only if the program has set an
        // address for it.
        if (publicKey) f.store(publicKey, ec.publicKey(k));
        break;
    }
    case 3: f.assign(6, ec.sharedSecret(f.memory(privateKey), f.bytes(3))); break;
    case 4: f.assign(6, ec.sign(f.bytes(3), f.memory(privateKey))); break;
    case 5:
        // The answer is false until verify succeeds, so an error thrown by it also leaves false.
        // The word lies at 11, below three strings of three bytes.
        f.m.writeWordAt(uint16_t(f.m.sp - 11), 0);
        if (ec.verify(f.bytes(9), f.bytes(6), f.bytes(3))) f.m.writeWordAt(uint16_t(f.m.sp - 11), 0xFFFF);
        break;
    }
}

// These need no curve. The functions with two operands combine the variable at 6 with the string
// at 3 and put the result back into that variable; those with one operand replace the variable at
// 3. A thrown error leaves the variable unchanged.
void runFieldFunction(const Ec167Frame& f, uint8_t function)
{
    switch (function) {
    case 100: f.assign(3, EC167::fieldRandom()); break;
    case 101: f.assign(6, EC167::fieldAdd(f.value(6), f.bytes(3))); break;
    case 102: f.assign(6, EC167::fieldMultiply(f.value(6), f.bytes(3))); break;
    case 103: f.assign(6, EC167::fieldDivide(f.value(6), f.bytes(3))); break;
    case 104: f.assign(3, EC167::fieldSquare(f.value(3))); break;
    case 105: f.assign(3, EC167::fieldSqrt(f.value(3))); break;
    case 106: f.assign(3, EC167::fieldSolveQuadratic(f.value(3))); break;
    // The result word lies two bytes below the string argument, hence 5, and is 1 for true rather
    // than 0xFFFF as in verify.
    case 107: f.m.writeWordAt(uint16_t(f.m.sp - 5), EC167::fieldTrace(f.bytes(3)) ? 1 : 0); break;
    }
}

}  // namespace

// Numbers outside 1 to 5 and 100 to 107 are refused before any argument is read. Errors from the
// arithmetic end up in LibError instead of stopping the program.
void ec167Library(TerminalMachine& m, uint8_t function)
{
    const bool curveFunction = function >= 1 && function <= 5;
    const bool fieldFunction = function >= 100 && function <= 107;
    if (!curveFunction && !fieldFunction) m.raisePCodeError(pcBadLibraryCall);
    try {
        if (curveFunction)
            runCurveFunction(Ec167Frame{m}, m.services->ec167, function);
        else
            runFieldFunction(Ec167Frame{m}, function);
    } catch (const EcError& e) {
        m.setSysWord(SysVar::LibError, e.libError);
    }
}

}  // namespace tessaline
