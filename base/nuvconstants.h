#pragma once
// The constants table as C++ constants, for every floor. The public header nuvsdk.h expands
// the same table under the same guard, so a file may include both and each constant is
// declared once.

#ifndef NUVSDK_CONSTANTS_DECLARED
#define NUVSDK_CONSTANTS_DECLARED
#define NUV_TEXT_CONSTANT(name, text) constexpr const char name[] = text;
#define NUV_INT_CONSTANT(name, value) constexpr int name = value;
#include "nuvsdk_constants.def"
#undef NUV_TEXT_CONSTANT
#undef NUV_INT_CONSTANT
#endif

#include <QString>

namespace nuv {

// A result code as records carry it: decimal text.
inline QString codeText(int code)
{
    return QString::number(code);
}

// A key or value word of the table as a record carries it.
inline QString word(const char *constant)
{
    return QString::fromLatin1(constant);
}

} // namespace nuv
