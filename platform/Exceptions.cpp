#include "platform/Exceptions.h"

#include <cstdarg>
#include <cstdio>

FatalError::FatalError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
}

FatalError FatalError::internal(int line, const char* sourceName)
{
    FatalError e;
    snprintf(e.message, sizeof e.message, "*** Internal error at line %d in file %s ***", line, sourceName);
    return e;
}
