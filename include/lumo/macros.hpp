// The macros every public header uses: LUMO_API marks what the library exports, LUMO_COLD what
// inline fast paths call only now and then. Includes nothing, so that headers which need no
// JSON stay small.
#pragma once

#if defined(_WIN32)
#if defined(LUMO_EXPORTS)
#define LUMO_API __declspec(dllexport)
#else
#define LUMO_API __declspec(dllimport)
#endif
#else
#define LUMO_API __attribute__((visibility("default")))
#endif

// An inline function of the interface: a DLL cannot import one, each module keeps its copy.
#if defined(_WIN32)
#define LUMO_INLINE_API
#else
#define LUMO_INLINE_API LUMO_API
#endif

// printf-style checks of a format argument; MinGW's C++ runtime formats as GNU does.
#if defined(__MINGW32__)
#define LUMO_PRINTF_FORMAT(string, first) __attribute__((format(gnu_printf, string, first)))
#elif defined(__GNUC__)
#define LUMO_PRINTF_FORMAT(string, first) __attribute__((format(printf, string, first)))
#else
#define LUMO_PRINTF_FORMAT(string, first)
#endif

// So that the compiler keeps the rarely taken call out of the fast path's way.
#if defined(__GNUC__) || defined(__clang__)
#define LUMO_COLD [[gnu::cold]]
#else
#define LUMO_COLD
#endif
