#pragma once
// The constants table as C++ constants, for every floor. The public header nuvsdk.h expands
// the same table under the same guard (it must stand alone where it is installed), so a file
// may include both and each constant is declared once. A record carries a key or word as
// QString::fromLatin1(_ErrorCode_), a result code as QString::number(TAMRIX_ERR_NONE).

#ifndef NUVSDK_CONSTANTS_DECLARED
#define NUVSDK_CONSTANTS_DECLARED
#define NUV_TEXT_CONSTANT(name, text) constexpr const char name[] = text;
#define NUV_INT_CONSTANT(name, value) constexpr int name = value;
#include "nuvsdk_constants.def"
#undef NUV_TEXT_CONSTANT
#undef NUV_INT_CONSTANT
#endif
