#pragma once

// The installed libraries are built with g++ 12 and its libstdc++, in C++23. A program
// that includes their headers with another standard library could not link them, and one
// without std::expected could not read them: both are said here, at the first include,
// rather than at link time. A build of the libraries from their sources with another
// toolchain (the fuzz targets: clang with libc++) defines ZUNO_RPC_SOURCE_BUILD.

#include <version>

#if !defined(__GLIBCXX__) && !defined(ZUNO_RPC_SOURCE_BUILD)
#error \
    "zuno_rpc and zuno_proc_sdk are built with g++ and libstdc++: this compiler uses another C++ standard library (libc++?), whose programs cannot link them. Use g++ 12 or newer."
#elif !defined(__cpp_lib_expected)
#error \
    "zuno_rpc and zuno_proc_sdk need C++23 with std::expected: g++ 12 or newer with -std=c++23 (or -std=c++2b). clang with libstdc++ 12 has no std::expected."
#endif
