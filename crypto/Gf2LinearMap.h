// GF(2)-linear maps on bit vectors of up to 192 bits. The binary fields use them for the
// maps that are linear over GF(2) but awkward to compute directly: square roots and the
// solution of z^2 + z = t.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessaline {

class Gf2LinearMap {
public:
    using Vector = std::array<uint64_t, 3>;

    // A map that sends every t in the image of f (on vectors of `size` bits) to some z with
    // f(z) = t. For an invertible f this is the inverse of f.
    static Gf2LinearMap solverFor(const std::function<Vector(const Vector&)>& f, size_t size);

    Vector apply(const Vector& t) const
    {
        Vector z{};
        for (size_t i = 0; i < size; ++i) {
            if ((t[i / 64] >> (i % 64)) & 1) {
                z[0] ^= columns[i][0];
                z[1] ^= columns[i][1];
                z[2] ^= columns[i][2];
            }
        }
        return z;
    }

private:
    size_t size = 0;
    std::array<Vector, 192> columns{};
};

}  // namespace tessaline
