// The EC-167 library's curve and operations: a curve over GF(2^167) (polynomial basis)
// with cofactor 2 and a base point of prime order r of 167 bits, plus the raw field
// operations the library offers. Failures are thrown as EcError with the status word.
#pragma once

#include "crypto/BigNumber.h"
#include "crypto/EcCurve.h"
#include "crypto/Gf2Poly167.h"

#include <optional>
#include <vector>

namespace tessaline {

class EC167 {
public:
    using F = Gf2Poly167;
    using Curve = EcCurve<F>;
    using Point = Curve::Point;
    using Bytes = std::vector<uint8_t>;

    static constexpr uint16_t errCurve = 0x4701;
    static constexpr uint16_t errNoCurve = 0x4702;
    static constexpr uint16_t errZeroKey = 0x4703;
    static constexpr uint16_t errArgument = 0x4704;
    static constexpr uint16_t errNoKeyAddress = 0x4706;
    static constexpr size_t parameterSize = 64;  // a, b, r, compressed G
    static constexpr size_t elementSize = 21;

    uint8_t a = 0;
    F::Element b;
    BigNumber order;  // 0: no curve set
    Point basePoint;

    bool hasCurve() const { return !order.isZero(); }
    // Function 1. Throws errCurve; a failure after the order checks leaves a, b and r stored.
    void setCurve(const uint8_t parameters[parameterSize]);
    // Function 2: (bytes mod r) as 21 bytes; 0 throws errArgument.
    Bytes derivePrivateKey(const Bytes& bytes) const;
    Bytes publicKey(const Bytes& privateKey) const;
    Bytes sharedSecret(const Bytes& privateKey, const Bytes& point) const;  // 3
    // Function 4: the ephemeral value comes from the random generator once the arguments pass.
    Bytes sign(const Bytes& hash, const Bytes& privateKey) const;
    Bytes signWith(const Bytes& hash, const Bytes& privateKey, const Bytes& random) const;
    bool verify(const Bytes& signature, const Bytes& hash, const Bytes& publicKey) const;  // 5

    Curve curve() const;
    Bytes compress(const Point& p) const;
    std::optional<Point> decompress(const uint8_t bytes[elementSize]) const;

    // Field functions 100-107 on 21-byte encodings; wrong lengths throw errArgument.
    static Bytes fieldRandom();
    static Bytes fieldAdd(const Bytes& x, const Bytes& y);
    static Bytes fieldMultiply(const Bytes& x, const Bytes& y);
    static Bytes fieldDivide(const Bytes& x, const Bytes& y);  // y = 0 throws errArgument
    static Bytes fieldSquare(const Bytes& x);
    static Bytes fieldSqrt(const Bytes& x);
    static Bytes fieldSolveQuadratic(const Bytes& x);  // trace 1 throws errArgument; bit 0 of the result clear
    static bool fieldTrace(const Bytes& x);

private:
    void requireCurve() const;
};

}  // namespace tessaline
