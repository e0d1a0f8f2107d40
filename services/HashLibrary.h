// Functions 0-3 of the two hash libraries (194 SHA-1, 197 MD5), which differ only in the
// hash: a one-shot digest, and start, update and finish on the context the services keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/LibraryFrame.h"

namespace tessaline {

template <typename Context, void (*init)(Context&), void (*update)(Context&, const uint8_t*, size_t),
          void (*final)(Context&, uint8_t*), size_t digestSize>
struct HashFunctions {
    using Run = void (*)(const LibraryFrame&, Context&);

    static void digestOf(const LibraryFrame& f, Context& context)
    {
        enum : uint16_t { digest = 6, data = 3 };
        const std::vector<uint8_t> bytes = f.bytes(data);
        uint8_t result[digestSize];
        init(context);
        update(context, bytes.data(), bytes.size());
        final(context, result);
        f.assign(digest, result, sizeof result);
    }
    static void start(const LibraryFrame&, Context& context) { init(context); }
    static void add(const LibraryFrame& f, Context& context)
    {
        enum : uint16_t { data = 3 };
        const std::vector<uint8_t> bytes = f.bytes(data);
        update(context, bytes.data(), bytes.size());
    }
    static void finish(const LibraryFrame& f, Context& context)
    {
        enum : uint16_t { digest = 3 };
        uint8_t result[digestSize];
        final(context, result);
        f.assign(digest, result, sizeof result);
    }
};

}  // namespace tessaline
