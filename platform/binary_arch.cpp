#include "platform/binary_arch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/macho.h"

namespace tarvo::binary_arch {

namespace {

constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfLittle = 1;
constexpr uint8_t kElfBig = 2;
constexpr int32_t kNoMachO = -1;

// What a machine's code looks like in each format. A 32-bit library cannot be
// loaded into a 64-bit process of the same family, so the ELF class counts.
struct Machine {
    const char* name;
    uint16_t elfMachine;
    uint8_t elfClass;
    uint8_t elfData;
    int32_t machoCpu;
};

constexpr int32_t kCpuArch64 = 0x01000000;
constexpr std::array<Machine, 13> kMachines{{
    {"x86_64", 62, kElfClass64, kElfLittle, kCpuArch64 | 7},
    {"aarch64", 183, kElfClass64, kElfLittle, kCpuArch64 | 12},
    // The other desktop platform's name for the same machine.
    {"arm64", 183, kElfClass64, kElfLittle, kCpuArch64 | 12},
    {"i386", 3, kElfClass32, kElfLittle, 7},
    {"i486", 3, kElfClass32, kElfLittle, 7},
    {"i586", 3, kElfClass32, kElfLittle, 7},
    {"i686", 3, kElfClass32, kElfLittle, 7},
    {"armv6l", 40, kElfClass32, kElfLittle, 12},
    {"armv7l", 40, kElfClass32, kElfLittle, 12},
    {"riscv64", 243, kElfClass64, kElfLittle, kNoMachO},
    {"ppc64le", 21, kElfClass64, kElfLittle, kNoMachO},
    {"ppc64", 21, kElfClass64, kElfBig, kCpuArch64 | 18},
    {"s390x", 22, kElfClass64, kElfBig, kNoMachO},
}};

const Machine* FindMachine(const std::string& name) {
    for (const Machine& m : kMachines) {
        if (name == m.name) {
            return &m;
        }
    }
    return nullptr;
}

bool ElfMatches(const unsigned char* h, size_t n, const Machine& m) {
    // e_ident (16 bytes), e_type (2), e_machine (2): the same place in both classes.
    if (n < 20) {
        return false;
    }
    const uint8_t cls = h[4];
    const uint8_t data = h[5];
    if (data != kElfLittle && data != kElfBig) {
        return false;
    }
    const uint16_t machine = data == kElfLittle ? static_cast<uint16_t>(h[18] | (h[19] << 8))
                                                : static_cast<uint16_t>((h[18] << 8) | h[19]);
    return machine == m.elfMachine && cls == m.elfClass && data == m.elfData;
}

// A universal file holds one image per architecture; its table names each
// image's cpu type.
bool UniversalMatches(macho::Bytes file, const macho::UniversalHeader& header, const Machine& m) {
    if (m.machoCpu == kNoMachO) {
        return false;
    }
    // Java class files share the magic number; their second word is the class
    // file version (45 and up), while real universal files hold a few slices.
    if (header.count == 0 || header.count > 30 || !macho::TableFits(file, header)) {
        return false;
    }
    for (uint32_t i = 0; i < header.count; ++i) {
        if (macho::ReadSlice(file, header, i)->cpuType == m.machoCpu) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string MachineName() {
    struct utsname u {};
    if (uname(&u) != 0) {
        return {};
    }
    return u.machine;
}

bool HeaderContainsCodeForMachine(std::string_view head, const std::string& machine) {
    const Machine* m = FindMachine(machine);
    if (m == nullptr || head.size() < 8) {
        return false;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    const size_t n = head.size();
    if (h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        return ElfMatches(h, n, *m);
    }
    const macho::Bytes file(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    if (const auto universal = macho::ReadUniversalHeader(file)) {
        return UniversalMatches(file, *universal, *m);
    }
    if (m->machoCpu == kNoMachO) {
        return false;
    }
    // Thin Mach-O: the magic number in the file's own byte order, then the cpu type.
    const auto image = macho::ReadImageHeader(file);
    return image && image->cpuType == m->machoCpu;
}

bool ContainsCodeForMachine(const std::string& path, const std::string& machine) {
    // Non-blocking open: a FIFO planted at the path must not hang the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    std::array<char, kHeaderBytes> buf{};
    size_t have = 0;
    while (have < buf.size()) {
        const ssize_t r = read(fd, buf.data() + have, buf.size() - have);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        have += static_cast<size_t>(r);
    }
    close(fd);
    return HeaderContainsCodeForMachine(std::string_view(buf.data(), have), machine);
}

}  // namespace tarvo::binary_arch
