// Which machine a program or library was built for.
//
// The answer comes from the file's own header (ELF, or Mach-O thin and
// universal), never from the text of a tool such as `file`: that text is
// meant for people, changes between versions and is missing on minimal
// systems.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::binary_arch {

// The machine name the kernel reports (uname): "x86_64", "aarch64", ...
std::string MachineName();

// Whether the ELF (or Mach-O thin/universal) file at path holds code for this
// machine. "arm64" and "aarch64" name the same machine. False for files that
// cannot be read or hold no recognised header.
bool ContainsCodeForMachine(const std::string& path, const std::string& machine);

// The same decision over the first bytes of a file (at least the first 4 KiB,
// or the whole file when it is shorter).
bool HeaderContainsCodeForMachine(std::string_view head, const std::string& machine);

// How many leading bytes HeaderContainsCodeForMachine needs at most.
constexpr std::size_t kHeaderBytes = 4096;

}  // namespace tarvo::binary_arch
