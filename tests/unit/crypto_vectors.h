// Reads the cipher and hash vector files of tests/data: records of "name = value" lines
// separated by blank lines, '#' starting a comment line.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaline {

using VectorRecord = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

inline std::vector<VectorRecord> readVectors(const std::string& fileName)
{
    std::ifstream in(std::string(QV_TEST_DATA) + "/" + fileName);
    if (!in) throw std::runtime_error("cannot open " + fileName);
    // One empty record stands ready from the start, so records.back() is valid for the first line
    // read.
    std::vector<VectorRecord> records(1);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            // Every line without " = " closes the record, not only a blank one. An empty record is
            // reused, so several blank lines in a row count as one.
            if (!records.back().empty()) records.emplace_back();
            continue;
        }
        records.back()[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // A file that ends in a blank line, or holds no pairs, leaves an empty last record.
    if (records.back().empty()) records.pop_back();
    return records;
}

inline Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Stepping back one makes the loop's += 2 pass the space alone: in "0a 1b" i goes 2,
            // 1, 3.
            --i;
            continue;
        }
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

template <class Container>
std::string toHex(const Container& c)
{
    return toHex(c.data(), c.size());
}

inline Bytes randomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    // Takes the low 8 bits of one draw per byte, so equal seeds give equal bytes.
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

}  // namespace tessaline
