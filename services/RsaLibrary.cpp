// Library 196: RSA. The arguments form a frame below sp that is read and written in place;
// failures the program may test land in LibError. A BigNumberException (a modulus or prime
// of 0, p = 1) is deliberately not caught: it ends the run.
#include "crypto/Rsa.h"
#include "services/LibraryFrame.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using rsa::Bytes;

// A result the program's strings cannot hold (keys of more than 254 bytes) is a key-size error.
const Bytes& fitting(const Bytes& value)
{
    if (value.size() > 254) throw rsa::RsaError(rsa::errKeySize);
    return value;
}

// A private key's three strings, p, q and e, in the slots at these offsets.
rsa::PrivateKey privateKey(const LibraryFrame& f, uint16_t p, uint16_t q, uint16_t e)
{
    return {f.bytes(p), f.bytes(q), f.bytes(e)};
}

void isPrime(const LibraryFrame& f)
{
    enum : uint16_t { flag = 7, number = 5, rounds = 2 };
    f.setFlag(flag, false);
    f.setFlag(flag, rsa::isPrime(f.bytes(number), f.word(rounds)));
}

void generateKey(const LibraryFrame& f)
{
    enum : uint16_t { bits = 13, exponentBits = 11, p = 9, q = 6, e = 3 };
    f.assign(p, {});
    f.assign(q, {});
    f.assign(e, {});
    rsa::PrivateKey key = rsa::generateKey(f.word(bits), f.word(exponentBits));
    f.assign(p, key.p);
    f.assign(q, key.q);
    f.assign(e, key.e);
}

void modulus(const LibraryFrame& f)
{
    enum : uint16_t { n = 9, p = 6, q = 3 };
    try {
        f.assign(n, rsa::modulus(f.bytes(p), f.bytes(q)));
    } catch (const rsa::RsaError&) {
        f.assign(n, {});
        throw;
    }
}

void publicOperation(const LibraryFrame& f)
{
    enum : uint16_t { x = 9, n = 6, e = 3 };
    f.assign(x, rsa::publicOperation(f.bytes(x), f.bytes(n), f.bytes(e)));
}

void privateOperation(const LibraryFrame& f)
{
    enum : uint16_t { x = 12, p = 9, q = 6, e = 3 };
    try {
        f.assign(x, fitting(rsa::privateOperation(f.bytes(x), privateKey(f, p, q, e))));
    } catch (const rsa::RsaError&) {
        f.assign(x, {});
        throw;
    }
}

void sign(const LibraryFrame& f)
{
    enum : uint16_t { hash = 15, p = 12, q = 9, e = 6, signature = 3 };
    Bytes digest = f.bytes(hash);
    rsa::PrivateKey key = privateKey(f, p, q, e);
    try {
        f.assign(signature, fitting(rsa::sign(digest, key)));
    } catch (const rsa::RsaError& error) {
        if (error.libError != rsa::errArgument && error.libError != rsa::errModulusTooShort) f.assign(signature, {});
        throw;
    }
}

void verify(const LibraryFrame& f)
{
    enum : uint16_t { flag = 14, hash = 12, n = 9, e = 6, signature = 3 };
    f.setFlag(flag, false);
    f.setFlag(flag, rsa::verify(f.bytes(hash), f.bytes(n), f.bytes(e), f.bytes(signature)));
}

void encryptPkcs1(const LibraryFrame& f)
{
    enum : uint16_t { message = 9, n = 6, e = 3 };
    f.assign(message, rsa::encryptPkcs1(f.bytes(message), f.bytes(n), f.bytes(e)));
}

void decryptPkcs1(const LibraryFrame& f)
{
    enum : uint16_t { flag = 14, message = 12, p = 9, q = 6, e = 3 };
    f.setFlag(flag, false);
    std::optional<Bytes> plain = rsa::decryptPkcs1(f.bytes(message), privateKey(f, p, q, e));
    if (plain) {
        f.assign(message, *plain);
        f.setFlag(flag, true);
    }
}

void encryptOaep(const LibraryFrame& f)
{
    enum : uint16_t { message = 12, label = 9, n = 6, e = 3 };
    f.assign(message, rsa::encryptOaep(f.bytes(message), f.bytes(label), f.bytes(n), f.bytes(e)));
}

void decryptOaep(const LibraryFrame& f)
{
    enum : uint16_t { flag = 17, message = 15, label = 12, p = 9, q = 6, e = 3 };
    f.setFlag(flag, false);
    std::optional<Bytes> plain = rsa::decryptOaep(f.bytes(message), f.bytes(label), privateKey(f, p, q, e));
    if (plain) {
        f.assign(message, *plain);
        f.setFlag(flag, true);
    }
}

// The functions by number, with the system's names for them.
const LibraryFunction<void (*)(const LibraryFrame&)> functions[] = {
    {0, isPrime},  // RsaIsPrime
    {1, generateKey},  // RsaGenerateKey
    {2, modulus},  // RsaModulus
    {3, publicOperation},  // RsaPublic
    {4, privateOperation},  // RsaPrivate
    {5, sign},  // RsaSign
    {6, verify},  // RsaVerify
    {7, encryptPkcs1},  // RsaEncryptPkcs1
    {8, decryptPkcs1},  // RsaDecryptPkcs1
    {9, encryptOaep},  // RsaEncryptOaep
    {10, decryptOaep},  // RsaDecryptOaep
};

}  // namespace

void rsaLibrary(TerminalMachine& m, uint8_t function)
{
    const auto& entry = libraryFunction(m, functions, function);
    try {
        entry.run(LibraryFrame{m});
    } catch (const rsa::RsaError& e) {
        m.setSysWord(SysVar::LibError, e.libError);
    }
}

}  // namespace tessaline
