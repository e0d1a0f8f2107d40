// The image load error codes by name, from the one table (platform/loaderrors.def).
#pragma once

#include <cstdint>

namespace tessaline {

#define LOAD_ERROR(name, code, message) inline constexpr uint8_t name = code;
#include "platform/loaderrors.def"
#undef LOAD_ERROR

}  // namespace tessaline
