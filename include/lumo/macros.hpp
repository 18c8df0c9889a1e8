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

// So that the compiler keeps the rarely taken call out of the fast path's way.
#if defined(__GNUC__) || defined(__clang__)
#define LUMO_COLD [[gnu::cold]]
#else
#define LUMO_COLD
#endif
