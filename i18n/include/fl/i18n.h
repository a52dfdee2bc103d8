#pragma once

#include <string>

#if defined(_WIN32)
#if defined(LIBZVI18N_BUILDING)
#define LIBZVI18N_EXPORT __declspec(dllexport)
#else
#define LIBZVI18N_EXPORT __declspec(dllimport)
#endif
#else
#define LIBZVI18N_EXPORT __attribute__((visibility("default")))
#endif

namespace fl::i18n {

// The same text as the platform's wide string. Where wchar_t has 16 bits the code units are
// copied; where it has 32 bits a surrogate pair becomes its code point and a lone surrogate
// keeps its own value, so nothing is lost or altered. Embedded NULs stay. Throws only what
// allocation throws.
LIBZVI18N_EXPORT std::wstring to_wstring(const std::u16string& text);

} // namespace fl::i18n
