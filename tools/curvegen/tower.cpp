// Moves GF(2^168) elements between the executor's tower representation and the power
// basis of one tower element g of degree 168, so that pari can count points on EC-161
// curves in a field it knows.
//   tower minpoly            prints g's minimal polynomial over GF(2) and A = w3 in g's basis
//   tower convert < lines    rewrites pari's output (power-basis integers, bit i = g^i) as
//                            tower encodings, adding G's compressed form
// Build: g++ -std=c++20 -O2 -I../.. tower.cpp ../../crypto/Gf2Tower168.cpp ../../crypto/Gf2LinearMap.cpp
#include "crypto/Gf2LinearMap.h"
#include "crypto/Gf2Tower168.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace tessaline {

using F = Gf2Tower168;
using Vector = Gf2LinearMap::Vector;

namespace {

Vector bitsOf(const F::Element& a)
{
    Vector v{};
    for (size_t j = 0; j < 24; ++j)
        for (size_t b = 0; b < 7; ++b)
            if ((a.digit[j] >> b) & 1) v[(7 * j + b) / 64] |= uint64_t(1) << ((7 * j + b) % 64);
    return v;
}

bool bit(const Vector& v, size_t i) { return (v[i / 64] >> (i % 64)) & 1; }

// g = w3 + u·t: found to have degree 168 (checked below).
F::Element generator()
{
    F::Element g;
    g.digit[11] = 1;
    g.digit[22] = 2;
    return g;
}

std::vector<F::Element> powers(size_t count)
{
    std::vector<F::Element> p{F::one()};
    while (p.size() < count) p.push_back(F::multiply(p.back(), generator()));
    return p;
}

F::Element fromPowerBasis(const Vector& m)
{
    static const std::vector<F::Element> p = powers(168);
    F::Element r;
    for (size_t i = 0; i < 168; ++i)
        if (bit(m, i)) r = F::add(r, p[i]);
    return r;
}

const Gf2LinearMap& toPowerBasis()
{
    static const Gf2LinearMap map =
        Gf2LinearMap::solverFor([](const Vector& m) { return bitsOf(fromPowerBasis(m)); }, 168);
    return map;
}

Vector parseHex(const std::string& text)
{
    Vector v{};
    size_t bitIndex = 0;
    for (size_t i = text.size(); i-- > 0; bitIndex += 4) {
        unsigned d = unsigned(std::stoul(text.substr(i, 1), nullptr, 16));
        for (unsigned b = 0; b < 4; ++b)
            if ((d >> b) & 1 && bitIndex + b < 192) v[(bitIndex + b) / 64] |= uint64_t(1) << ((bitIndex + b) % 64);
    }
    return v;
}

std::string encoded(const F::Element& a)
{
    uint8_t out[21];
    F::encode(a, out);
    std::string s;
    char buf[3];
    for (uint8_t b : out) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

std::string hexOf(const Vector& v, size_t bits)
{
    std::string s;
    for (size_t i = (bits + 3) / 4; i-- > 0;) {
        unsigned d = 0;
        for (unsigned b = 0; b < 4; ++b) d |= unsigned(bit(v, 4 * i + b)) << b;
        s += "0123456789abcdef"[d];
    }
    return s;
}

int minimalPolynomial()
{
    std::vector<F::Element> p = powers(169);
    Vector c = toPowerBasis().apply(bitsOf(p[168]));
    if (!(fromPowerBasis(c) == p[168])) {
        std::fprintf(stderr, "g does not have degree 168\n");
        return 1;
    }
    std::printf("x^168");
    for (size_t i = 168; i-- > 0;)
        if (bit(c, i)) std::printf(i ? " + x^%zu" : " + 1", i);
    F::Element w3;
    w3.digit[11] = 1;
    std::printf("\n%s\n", hexOf(toPowerBasis().apply(bitsOf(w3)), 168).c_str());
    return 0;
}

// Lines "b x", "G x y", "P x y", "kG k x y", "kP k x y" and "sP k x 0" carry field elements in g's
// basis; they are rewritten in tower encodings (G gains its compression byte). Other lines
// (the scalars r, c and n in decimal) are copied.
int convert()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string tag, word, out;
        in >> tag;
        size_t firstElement = tag == "kG" || tag == "kP" || tag == "sP" ? 2
                              : tag == "b" || tag == "G" || tag == "P"  ? 1
                                                                        : 99;
        out = tag;
        std::vector<F::Element> elements;
        for (size_t index = 1; in >> word; ++index) {
            out += ' ';
            if (index >= firstElement) {
                elements.push_back(fromPowerBasis(parseHex(word)));
                out += encoded(elements.back());
            } else {
                out += word;
            }
        }
        if (tag == "G") {
            bool low = F::lowBit(F::multiply(elements[1], F::inverse(elements[0])));
            out += low ? " 01" : " 00";
        }
        std::printf("%s\n", out.c_str());
    }
    return 0;
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "minpoly") == 0) return minimalPolynomial();
    if (argc == 2 && std::strcmp(argv[1], "convert") == 0) return convert();
    std::fprintf(stderr, "usage: tower minpoly | tower convert\n");
    return 2;
}
