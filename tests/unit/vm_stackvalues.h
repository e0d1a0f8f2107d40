// Typed stack values for the instruction tests: a list of them is the stack from the
// bottom up, exactly as the machine lays it out (big-endian).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "support/VmTestMachine.h"

namespace tessaline {

struct StackValue {
    uint8_t size;  // 1 byte, 2 word, 4 long or real
    uint32_t bits;
};

inline StackValue B(uint8_t v) { return {1, v}; }
inline StackValue W(int32_t v) { return {2, uint32_t(v) & 0xFFFF}; }
inline StackValue L(int64_t v) { return {4, uint32_t(v)}; }
inline StackValue R(float v) { return {4, std::bit_cast<uint32_t>(v)}; }
inline StackValue Rbits(uint32_t bits) { return {4, bits}; }

inline std::vector<uint8_t> stackBytes(const std::vector<StackValue>& values)
{
    std::vector<uint8_t> out;
    for (const StackValue& v : values)
        for (int i = v.size - 1; i >= 0; --i) out.push_back(uint8_t(v.bits >> (8 * i)));
    return out;
}

inline void pushValues(VmTestMachine& m, const std::vector<StackValue>& values)
{
    for (const StackValue& v : values) {
        if (v.size == 1) m.pushByte(uint8_t(v.bits));
        if (v.size == 2) m.pushWord(uint16_t(v.bits));
        if (v.size == 4) m.pushLong(v.bits);
    }
}

inline std::vector<uint8_t> stackOf(const VmTestMachine& m) { return {m.dataMemory, m.dataMemory + m.sp}; }

// Runs one instruction given as its bytes; returns the P-code error it raised or 0.
inline uint8_t execute(VmTestMachine& m, std::vector<uint8_t> code)
{
    m.setCode(std::move(code));
    return m.errorOf([&] { m.step(); });
}

}  // namespace tessaline
