#pragma once
// The fuzz targets' entry functions. Each takes one input, exercises one library with it and
// aborts (after one line on standard error) when a property it checks does not hold. libFuzzer
// calls them through LLVMFuzzerTestOneInput (the clang build in fuzz/), and the replay test
// calls them on every seed and every regression input (the normal build).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace porch::fuzz {

int Markdown(const std::uint8_t* data, std::size_t size);
int Template(const std::uint8_t* data, std::size_t size);
int JSONDecode(const std::uint8_t* data, std::size_t size);
int Path(const std::uint8_t* data, std::size_t size);
int HTTP(const std::uint8_t* data, std::size_t size);
int H2(const std::uint8_t* data, std::size_t size);

// Reports a broken property and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* file, int line, std::string_view what, std::string_view detail);

}  // namespace porch::fuzz

#define PORCH_FUZZ_CHECK(cond, detail)                                   \
  do {                                                                   \
    if (!(cond)) ::porch::fuzz::Fail(__FILE__, __LINE__, #cond, detail); \
  } while (0)

// Defines the libFuzzer entry point of one target in the clang build.
#ifdef PORCH_LIBFUZZER
#define PORCH_FUZZ_ENTRY(fn)                                                    \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) { \
    return ::porch::fuzz::fn(d, n);                                             \
  }
#else
#define PORCH_FUZZ_ENTRY(fn)
#endif
