// The EC-161 library's curve and operations: a curve over the GF(2^168) tower whose base
// point has a prime order r of 161 bits and a cofactor c with c mod 4 = 2. Keys, points,
// secrets and signatures travel in the byte forms the terminal program sees; failures are
// thrown as EcError with the library's status word.
#pragma once

#include "crypto/BigNumber.h"
#include "crypto/EcCurve.h"
#include "crypto/Gf2Tower168.h"

#include <optional>
#include <vector>

namespace tessaline {

class EC161 {
public:
    using F = Gf2Tower168;
    using Curve = EcCurve<F>;
    using Point = Curve::Point;
    using Bytes = std::vector<uint8_t>;

    static constexpr uint16_t errCurve = 0x4501;
    static constexpr uint16_t errNoCurve = 0x4502;
    static constexpr uint16_t errZeroKey = 0x4503;
    static constexpr uint16_t errArgument = 0x4504;
    static constexpr size_t parameterSize = 66;  // a, b, r, c, compressed G
    static constexpr size_t compressedSize = 22;
    static constexpr size_t keySize = 21;

    uint8_t a = 0;
    F::Element b;
    BigNumber order;
    uint8_t cofactor = 0;  // 0: no curve set
    Point basePoint;
    uint16_t cofactorAdjust = 0;

    // Function 1. Throws errCurve; a failure after the order check leaves a, b, r and c stored.
    void setCurve(const uint8_t parameters[parameterSize]);
    Bytes derivePrivateKey(const Bytes& bytes) const;  // 2
    Bytes publicKey(const Bytes& privateKey) const;  // 3
    Bytes sharedSecret(const Bytes& privateKey, const Bytes& point) const;  // 4
    Bytes sign(const Bytes& hash, const Bytes& privateKey, const Bytes& random) const;  // 5
    bool verify(const Bytes& signature, const Bytes& hash, const Bytes& publicKey) const;  // 6
    Bytes publicPoint(const Bytes& privateKey) const;  // 7

    Curve curve() const;
    Bytes compress(const Point& p) const;
    std::optional<Point> decompress(const uint8_t bytes[compressedSize]) const;

private:
    void requireCurve() const;
};

}  // namespace tessaline
