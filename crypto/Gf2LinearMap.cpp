#include "crypto/Gf2LinearMap.h"

#include <utility>

namespace tessaline {

namespace {

bool bit(const Gf2LinearMap::Vector& v, size_t i) { return (v[i / 64] >> (i % 64)) & 1; }

void flip(Gf2LinearMap::Vector& v, size_t i) { v[i / 64] ^= uint64_t(1) << (i % 64); }

void xorInto(Gf2LinearMap::Vector& v, const Gf2LinearMap::Vector& w)
{
    for (size_t k = 0; k < 3; ++k) v[k] ^= w[k];
}

}  // namespace

// Gauss-Jordan elimination on the rows of f's matrix, recording the row operations in
// `ops`: after it, row r reads "z[pivot r] (+ free variables) = (ops[r] · t)", so setting the
// free variables to 0 gives a solution whenever one exists.
Gf2LinearMap Gf2LinearMap::solverFor(const std::function<Vector(const Vector&)>& f, size_t size)
{
    std::array<Vector, 192> rows{}, ops{};
    for (size_t j = 0; j < size; ++j) {
        Vector e{};
        flip(e, j);
        Vector column = f(e);
        for (size_t r = 0; r < size; ++r)
            if (bit(column, r)) flip(rows[r], j);
    }
    for (size_t r = 0; r < size; ++r) flip(ops[r], r);

    std::array<size_t, 192> pivotColumn{};
    size_t rank = 0;
    for (size_t column = 0; column < size && rank < size; ++column) {
        size_t pivot = rank;
        while (pivot < size && !bit(rows[pivot], column)) ++pivot;
        if (pivot == size) continue;
        std::swap(rows[pivot], rows[rank]);
        std::swap(ops[pivot], ops[rank]);
        for (size_t r = 0; r < size; ++r) {
            if (r != rank && bit(rows[r], column)) {
                xorInto(rows[r], rows[rank]);
                xorInto(ops[r], ops[rank]);
            }
        }
        pivotColumn[rank++] = column;
    }

    Gf2LinearMap map;
    map.size = size;
    for (size_t r = 0; r < rank; ++r)
        for (size_t i = 0; i < size; ++i)
            if (bit(ops[r], i)) flip(map.columns[i], pivotColumn[r]);
    return map;
}

}  // namespace tessaline
