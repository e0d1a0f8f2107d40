// Time per operation of the public-key code (RSA, EC-161, EC-167) beside OpenSSL's for the
// same work in the same run, where OpenSSL has the operation. OpenSSL is only the yardstick.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/Ec161.h"
#include "crypto/Ec167.h"
#include "crypto/Rsa.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tessaline {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Wall-clock milliseconds of one call, by a clock that never steps back.
double elapsed(const std::function<void()>& run)
{
    const auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts the caller's vector in place, which must not be empty. With an even count the upper of the
// two middle values is taken: of 50 times, index 25, the 26th smallest.
double middle(std::vector<double>& times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median milliseconds of one call of each, over at least `runs` calls and about `budget`
// seconds. The two are timed alternately, so that a busy machine slows both alike.
std::pair<double, double> medians(const std::function<void()>& ours, const std::function<void()>& reference, int runs,
                                  double budget = 1.0)
{
    // One untimed call of each, so that first-use costs stay out of the samples.
    ours();
    if (reference) reference();
    std::vector<double> a, b;
    const auto start = Clock::now();
    // Both limits must be reached before the loop ends, and the budget is shared by the two
    // functions.
    while (int(a.size()) < runs || std::chrono::duration<double>(Clock::now() - start).count() < budget) {
        a.push_back(elapsed(ours));
        if (reference) b.push_back(elapsed(reference));
        // Caps very quick operations: at 0.1 ms a call and no reference, the loop ends after about
        // 0.2 s instead of the full budget.
        if (a.size() >= 2000) break;
    }
    return {middle(a), reference ? middle(b) : 0};
}

// Takes two digits at a time; an odd last digit is dropped.
Bytes hex(const char* text)
{
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoul(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// The result is a new BIGNUM that the caller must free or hand over to an owner.
BIGNUM* bn(const Bytes& b) { return BN_bin2bn(b.data(), int(b.size()), nullptr); }

// An OpenSSL key holding the same primes and exponents, without blinding, so that both
// sides do the same modular arithmetic.
RSA* openSslKey(const rsa::PrivateKey& key)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = bn(key.p), *q = bn(key.q), *e = bn(key.e), *n = BN_new(), *d = BN_new(), *phi = BN_new(),
           *p1 = BN_new(), *q1 = BN_new(), *dp = BN_new(), *dq = BN_new(), *qi = BN_new();
    BN_mul(n, p, q, ctx);
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mul(phi, p1, q1, ctx);
    // The private exponent is the inverse of e modulo (p-1)(q-1). From it come dp and dq, its
    // remainders modulo p-1 and q-1, and qi, the inverse of q modulo p, which OpenSSL needs for
    // its faster CRT path.
    BN_mod_inverse(d, e, phi, ctx);
    BN_mod(dp, d, p1, ctx);
    BN_mod(dq, d, q1, ctx);
    BN_mod_inverse(qi, q, p, ctx);
    RSA* rsa = RSA_new();
    // The set0 calls hand their numbers over to the RSA object, which frees them in RSA_free. Only
    // phi, p1, q1 and the context are still ours to free below.
    RSA_set0_key(rsa, n, e, d);
    RSA_set0_factors(rsa, p, q);
    RSA_set0_crt_params(rsa, dp, dq, qi);
    RSA_blinding_off(rsa);
    BN_free(phi);
    BN_free(p1);
    BN_free(q1);
    BN_CTX_free(ctx);
    return rsa;
}

// One printed line. An empty target means that the row has no limit, and met then stays true.
struct Row {
    std::string name;
    double ours, reference;  // milliseconds; reference 0: OpenSSL has no such operation
    std::string target;
    bool met = true;
};

void rsaRows(int bits, std::vector<Row>& rows)
{
    rsa::PrivateKey key = rsa::generateKey(bits, 17);
    RSA* reference = openSslKey(key);
    const int k = RSA_size(reference);
    Bytes x(size_t(k), 0x5A);
    Bytes out(size_t(k), 0);
    // Unpadded RSA needs an input of exactly k bytes whose value is below the modulus. The leading
    // 0x01 ensures that for a modulus with its top bit set; for 1024 bits k is 128.
    x[0] = 0x01;
    auto [opOurs, opReference] =
        medians([&] { rsa::privateOperation(x, key); },
                [&] { RSA_private_decrypt(k, x.data(), out.data(), reference, RSA_NO_PADDING); }, 50);
    Row op{"RSA-" + std::to_string(bits) + " private operation", opOurs, opReference, ""};
    // Only the 2048-bit rows have a limit. A miss gets " !" in the table and makes main return 1.
    if (bits == 2048) {
        op.met = op.ours <= 4 * op.reference;
        op.target = op.met ? "<= 4x" : "<= 4x !";
    }
    rows.push_back(op);

    BIGNUM* f4 = BN_new();
    BN_set_word(f4, 65537);
    // Prime search takes a varying time, so the median needs several runs; the larger size gets
    // fewer because each run is slower.
    const int runs = bits >= 2048 ? 11 : 21;
    auto [generationOurs, generationReference] = medians([&] { rsa::generateKey(bits, 17); },
                                                         [&] {
                                                             // A fresh key object for each call, so its
                                                             // allocation and release are part of the reference
                                                             // time.
                                                             RSA* r = RSA_new();
                                                             RSA_generate_key_ex(r, bits, f4, nullptr);
                                                             RSA_free(r);
                                                         },
                                                         runs, 4.0);
    Row generation{"RSA-" + std::to_string(bits) + " key generation", generationOurs, generationReference, ""};
    if (bits == 2048) {
        generation.met = generation.ours < 2000;
        generation.target = generation.met ? "< 2 s" : "< 2 s !";
    }
    rows.push_back(generation);
    BN_free(f4);
    RSA_free(reference);
}

// The EC-161 test curve of tests/data/ec161_curve.txt.
Row ec161Row()
{
    // The block is 66 bytes: 1, 21, 21 for r, 1 and 22. Hence r starts at offset 22, after the
    // first 1 + 21 bytes.
    Bytes block =
        hex("01"
            "596cce9b0c3a4e4a9804fa0e9cf82fd7cfbe369631"
            "000000000000000000000000000000000000000000"  // r, written below
            "c6"
            "c325fdd6656e2ae851c26f9cc923bd15f8b829deac00");
    BigNumber r;
    const char* decimal = "1889618278569248217475471326615375250428389100391";
    // Reads the decimal text digit by digit: the value becomes 1, 18, 188, 1889 and so on.
    for (const char* c = decimal; *c; ++c) {
        r.multiplyValue(10);
        r.addValue(uint32_t(*c - '0'));
    }
    r.toBigEndianBytes(block.data() + 22, 21);
    EC161 ec;
    ec.setCurve(block.data());
    // The key is derived before the timing starts, so that only publicKey is measured.
    Bytes key = ec.derivePrivateKey(Bytes(21, 0xA7));
    return {"EC-161 scalar multiplication (k*G)", medians([&] { ec.publicKey(key); }, nullptr, 20).first, 0, ""};
}

// The EC-167 test curve of tests/data/ec167_curve.txt, also given to OpenSSL as a GF(2^m) curve.
Row ec167Row()
{
    const char* bHex = "7717e2e9c7b8ac447205d28c7b6c7cbb424482e039";
    const char* gxHex = "34708669c33245d9c62263b96d853ba4f31026f797";
    const char* gyHex = "121cbd8bc426a403a8a1687253fc75b0271ca9e304";
    const char* rDecimal = "93536104789177786765035832434637447753543993260161";
    BigNumber r;
    for (const char* c = rDecimal; *c; ++c) {
        r.multiplyValue(10);
        r.addValue(uint32_t(*c - '0'));
    }
    // The curve block is built in the order 0x01, b, r, x of G: 1 + 3 * 21 = 64 bytes.
    Bytes block{0x01};
    Bytes b = hex(bHex), gx = hex(gxHex), rBytes(21);
    r.toBigEndianBytes(rBytes.data(), 21);
    block.insert(block.end(), b.begin(), b.end());
    block.insert(block.end(), rBytes.begin(), rBytes.end());
    // A 167-bit x leaves the top bit of its 21 bytes free for this flag; here 0x34 becomes 0xB4.
    gx[0] |= 0x80;  // the compression bit of G
    block.insert(block.end(), gx.begin(), gx.end());
    EC167 ec;
    ec.setCurve(block.data());
    Bytes key = ec.derivePrivateKey(Bytes(21, 0xA7));

    BN_CTX* ctx = BN_CTX_new();
    // x is read again from its text, because gx now carries the flag bit and is no longer the
    // plain coordinate.
    BIGNUM *poly = BN_new(), *a = BN_new(), *ob = bn(hex(bHex)), *x = bn(hex(gxHex)), *y = bn(hex(gyHex)),
           *order = bn(rBytes), *cofactor = BN_new(), *scalar = bn(key);
    // The field polynomial x^167 + x^6 + 1, one call for each term.
    BN_set_bit(poly, 167);
    BN_set_bit(poly, 6);
    BN_set_bit(poly, 0);
    BN_one(a);
    BN_set_word(cofactor, 2);
    EC_GROUP* group = EC_GROUP_new_curve_GF2m(poly, a, ob, ctx);
    EC_POINT* g = EC_POINT_new(group);
    EC_POINT_set_affine_coordinates(group, g, x, y, ctx);
    // The group keeps its own copies of the generator, order and cofactor, so the originals are
    // freed separately below.
    EC_GROUP_set_generator(group, g, order, cofactor);
    EC_POINT* result = EC_POINT_new(group);
    // With no second point given, EC_POINT_mul computes scalar * G, the same work as publicKey
    // with the same key.
    auto [ours, reference] =
        medians([&] { ec.publicKey(key); }, [&] { EC_POINT_mul(group, result, scalar, nullptr, nullptr, ctx); }, 20);
    EC_POINT_free(result);
    EC_POINT_free(g);
    EC_GROUP_free(group);
    for (BIGNUM* v : {poly, a, ob, x, y, order, cofactor, scalar}) BN_free(v);
    BN_CTX_free(ctx);
    return {"EC-167 scalar multiplication (k*G)", ours, reference, ""};
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main()
{
    std::vector<Row> rows;
    rsaRows(1024, rows);
    rsaRows(2048, rows);
    rows.push_back(ec161Row());
    rows.push_back(ec167Row());
    printf("%-38s %10s %12s %7s %9s\n", "work", "ours ms", "OpenSSL ms", "ratio", "target");
    bool allMet = true;
    for (const Row& row : rows) {
        allMet = allMet && row.met;
        // A reference time of 0 means there is nothing to compare with, so the ratio is shown as
        // "-".
        if (row.reference > 0)
            printf("%-38s %10.3f %12.3f %7.2f %9s\n", row.name.c_str(), row.ours, row.reference,
                   row.ours / row.reference, row.target.empty() ? "-" : row.target.c_str());
        else
            printf("%-38s %10.3f %12s %7s %9s\n", row.name.c_str(), row.ours, "-", "-",
                   row.target.empty() ? "-" : row.target.c_str());
    }
    // The exit status lets a script notice a missed target.
    return allMet ? 0 : 1;
}
