// Throughput of the executor's hashes and ciphers beside OpenSSL's for the same work in
// the same run. OpenSSL is only the yardstick here; the executor never links it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/CpuFeatures.h"
#include "crypto/DesChain.h"
#include "crypto/Md5.h"
#include "crypto/Rijndael.h"
#include "crypto/Sha1.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tessaline {

namespace {

// One comparison. setUp and tearDown surround the measurement of ours only; the reference runs
// after tearDown.
struct Row {
    std::string name;
    double target;  // the least acceptable ratio ours / OpenSSL (0: none)
    size_t bytesPerRun;
    std::function<void()> ours;
    std::function<void()> reference;
    std::function<void()> setUp = [] {};
    std::function<void()> tearDown = [] {};
};

// Megabytes per second of a function that handles bytesPerRun bytes per call, run for
// about a quarter of a second after a warm-up.
double throughput(const std::function<void()>& run, size_t bytesPerRun)
{
    using Clock = std::chrono::steady_clock;
    run();
    size_t runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    // The clock is read after each run, so at least one run is counted and seconds is above zero
    // for the division, even if a single run exceeds the quarter second.
    do {
        run();
        ++runs;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.25);
    // For example, 250 runs of 1048576 bytes in 0.25 s give 1048.6 MB/s; a megabyte is 10^6 bytes
    // here.
    return double(runs * bytesPerRun) / seconds / 1e6;
}

// A fixed pattern that makes every run handle the same input: 7, 138, then 269 cut to 13,
// repeating after 256 bytes.
std::vector<uint8_t> buffer(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
    return b;
}

void evpDigest(const EVP_MD* md, const std::vector<uint8_t>& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
}

// Encrypts data in place, so each call works on the output of the one before. The length must be a
// multiple of the cipher's block, because padding is off; the 65536 bytes used here fit both 8 and
// 16.
void evpCbc(const EVP_CIPHER* cipher, const uint8_t* key, std::vector<uint8_t>& data)
{
    // Created once and reused, so that no call but the first pays for the allocation.
    static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    int n = 0;
    // The key is set up anew in each call and counts in the reference time.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), int(data.size()));
}

std::vector<Row> rows()
{
    // These objects are static because the functions in the returned rows use them after this one
    // has returned.
    static std::vector<uint8_t> hashInput = buffer(1 << 20), cipherData = buffer(1 << 16);
    static const uint8_t key[32] = {1,  35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152, 118, 84, 50, 16,
                                    16, 17, 18, 19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29, 30, 31};
    static uint8_t chaining[16];
    static Rijndael aes;
    aes.SetKey(key, 4);
    static DES_key_schedule s1;
    DES_cblock k1;
    memcpy(k1, key, 8);
    // The unchecked form takes the key without testing parity or weak keys.
    DES_set_key_unchecked(&k1, &s1);

    auto portable = [] {
        cpu::setExtensionsAllowed(false);
        // The key is set again after the switch, so that its schedule is made under the same
        // setting as the encryption that follows.
        aes.SetKey(key, 4);
    };
    // Undoes portable, so that later rows run with the extensions allowed again.
    auto extensions = [] {
        cpu::setExtensionsAllowed(true);
        aes.SetKey(key, 4);
    };

    return {
        {"SHA-1", 0.5, hashInput.size(), [] { Sha1::digest(hashInput.data(), hashInput.size()); },
         [] { evpDigest(EVP_sha1(), hashInput); }},
        {"SHA-1 (portable code)", 0, hashInput.size(), [] { Sha1::digest(hashInput.data(), hashInput.size()); },
         [] { evpDigest(EVP_sha1(), hashInput); }, portable, extensions},
        {"MD5", 0.8, hashInput.size(), [] { Md5::digest(hashInput.data(), hashInput.size()); },
         [] { evpDigest(EVP_md5(), hashInput); }},
        {"DES chaining", 0, cipherData.size(),
         [] { DesChainEncrypt(key, 8, chaining, cipherData.data(), cipherData.size()); },
         [] {
             // DES_ncbc_encrypt writes the last block back into iv, so each call starts with a new
             // zeroed one.
             DES_cblock iv = {};
             DES_ncbc_encrypt(cipherData.data(), cipherData.data(), long(cipherData.size()), &s1, &iv, DES_ENCRYPT);
         }},
        {"triple DES chaining", 0.5, cipherData.size(),
         [] { DesChainEncrypt(key, 16, chaining, cipherData.data(), cipherData.size()); },
         [] { evpCbc(EVP_des_ede_cbc(), key, cipherData); }},
        {"AES-128 chaining", 0.25, cipherData.size(),
         [] { AesChainEncrypt(aes, chaining, cipherData.data(), cipherData.size()); },
         [] { evpCbc(EVP_aes_128_cbc(), key, cipherData); }},
        {"AES-128 chaining (portable code)", 0, cipherData.size(),
         [] { AesChainEncrypt(aes, chaining, cipherData.data(), cipherData.size()); },
         [] { evpCbc(EVP_aes_128_cbc(), key, cipherData); }, portable, extensions},
    };
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main()
{
    printf("%-34s %12s %12s %7s %7s\n", "work", "ours MB/s", "OpenSSL MB/s", "ratio", "target");
    bool allMet = true;
    for (const Row& row : rows()) {
        row.setUp();
        const double ours = throughput(row.ours, row.bytesPerRun);
        // Must come before the next row is measured, or its figures would be those of the portable
        // code.
        row.tearDown();
        const double reference = throughput(row.reference, row.bytesPerRun);
        const double ratio = ours / reference;
        // A target of 0 is met by any ratio. With a target of 0.5, 400 MB/s against 1000 gives
        // 0.40: the row shows "0.50 !" and the exit status becomes 1.
        const bool met = ratio >= row.target;
        allMet = allMet && met;
        char target[16] = "-";
        if (row.target > 0) snprintf(target, sizeof target, "%.2f%s", row.target, met ? "" : " !");
        printf("%-34s %12.1f %12.1f %7.2f %7s\n", row.name.c_str(), ours, reference, ratio, target);
    }
    return allMet ? 0 : 1;
}
