/*
 * Reads the processor's feature bits through cpuid on first use and keeps them for the life of the
 * process. The AES and SHA answers are combined with a switch on every call, so they can be turned
 * off and on again at run time.
 */
#include "crypto/CpuFeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tessaline {

namespace {
std::atomic<bool> extensionsAllowed{true};
}

void cpu::setExtensionsAllowed(bool allowed) { extensionsAllowed = allowed; }

#if defined(__x86_64__) || defined(__i386__)

namespace {

struct Features {
    bool aes = false;
    bool sha = false;
    bool clmul = false;
    bool wideMultiply = false;

    Features()
    {
        unsigned a, b, c, d;
        // A processor without the requested leaf makes the call return 0, and the flags keep their
        // false defaults.
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        const bool ssse3 = c & (1u << 9);
        const bool sse41 = c & (1u << 19);
        aes = sse41 && (c & (1u << 25));
        clmul = c & (1u << 1);
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            // The SHA code also needs the SSE levels reported by leaf 1, so both leaves must
            // agree.
            sha = ssse3 && sse41 && (b & (1u << 29));
            wideMultiply = (b & (1u << 8)) && (b & (1u << 19));
        }
    }
};

const Features& features()
{
    // A function-local static is initialised once, even when several threads arrive together.
    static const Features f;
    return f;
}

}  // namespace

bool cpu::hasAesInstructions() { return extensionsAllowed && features().aes; }
bool cpu::hasShaInstructions() { return extensionsAllowed && features().sha; }
bool cpu::hasCarrylessMultiply() { return features().clmul; }
bool cpu::hasWideMultiply() { return features().wideMultiply; }

#else

// Processors outside the x86 family report no extensions, so callers take their portable path.
bool cpu::hasAesInstructions() { return false; }
bool cpu::hasShaInstructions() { return false; }
bool cpu::hasCarrylessMultiply() { return false; }
bool cpu::hasWideMultiply() { return false; }

#endif

}  // namespace tessaline
