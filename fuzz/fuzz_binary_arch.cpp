// Property fuzzer for the executable-header reader.
//
// Any bytes may sit at the start of a downloaded file. The reader must never
// read outside them (the input is copied to a heap block of exactly its size,
// so AddressSanitizer sees any overrun), must treat "arm64" and "aarch64" as
// one machine, and must decide from the first kHeaderBytes alone, which is
// all that ContainsCodeForMachine reads from disk.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/binary_arch.h"

namespace {

const char* const kMachines[] = {"x86_64", "aarch64", "arm64", "i686",    "armv7l",
                                 "ppc64",  "ppc64le", "s390x", "riscv64", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
    std::memcpy(copy.get(), data, size);
    const std::string_view all(copy.get(), size);
    const std::string_view head = all.substr(0, tarvo::binary_arch::kHeaderBytes);
    for (const char* machine : kMachines) {
        const bool full = tarvo::binary_arch::HeaderContainsCodeForMachine(all, machine);
        CHECK(full == tarvo::binary_arch::HeaderContainsCodeForMachine(head, machine));
    }
    CHECK(tarvo::binary_arch::HeaderContainsCodeForMachine(all, "arm64") ==
          tarvo::binary_arch::HeaderContainsCodeForMachine(all, "aarch64"));
    CHECK(!tarvo::binary_arch::HeaderContainsCodeForMachine(all, ""));
    return 0;
}
