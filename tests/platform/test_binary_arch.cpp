/*
 * Tests the check of whether an executable holds code for a named machine. MachineName is compared
 * with uname -m. Real ELF files on this system must match this machine and not the other common
 * 64-bit one. Hand-built headers cover ELF, thin Mach-O and universal files in both classes and
 * byte orders, plus truncated, non-binary and empty input. The helpers write only the header words
 * the check reads, padded with zeros, and the last test reads from disk and expects only regular
 * files to count.
 */
#include "platform/binary_arch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::binary_arch::ContainsCodeForMachine;
using tarvo::binary_arch::HeaderContainsCodeForMachine;
using tarvo::binary_arch::MachineName;

// Appends v most significant byte first: 0x01020304 gives 01 02 03 04, where PutLittle32 gives 04
// 03 02 01.
void PutBig32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

void PutLittle32(std::string& s, uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) {
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

// The first 64 bytes of an ELF file: identification, type, machine.
std::string Elf(int cls, int data, uint16_t machine) {
    std::string h =
        "\x7f"
        "ELF";
    // Byte 4 is the class (1 for 32-bit, 2 for 64-bit), byte 5 the byte order (1 little, 2 big)
    // and byte 6 version 1. The identification is then padded to 16 bytes.
    h += static_cast<char>(cls);
    h += static_cast<char>(data);
    h += '\x01';
    h.resize(16, '\0');
    h += data == 1 ? std::string("\x03\x00", 2) : std::string("\x00\x03", 2);  // ET_DYN
    // Any data value but 1, the invalid 0 included, lays the machine number out big-endian.
    if (data == 1) {
        h += static_cast<char>(machine & 0xff);
        h += static_cast<char>(machine >> 8);
    } else {
        h += static_cast<char>(machine >> 8);
        h += static_cast<char>(machine & 0xff);
    }
    h.resize(64, '\0');
    return h;
}

// A thin Mach-O header: magic and CPU type as its first two words in the chosen byte order,
// zero-padded to 32 bytes.
std::string ThinMachO(uint32_t magic, uint32_t cpu, bool bigEndian) {
    std::string h;
    if (bigEndian) {
        PutBig32(h, magic);
        PutBig32(h, cpu);
    } else {
        PutLittle32(h, magic);
        PutLittle32(h, cpu);
    }
    h.resize(32, '\0');
    return h;
}

// A universal header, always big-endian: magic, slice count, then one entry per cpu of 20 bytes,
// or 32 when wide, with the CPU type first. A nonzero claimed replaces the count, so a header can
// claim more slices than it holds.
std::string Universal(const std::vector<uint32_t>& cpus, bool wide, size_t claimed = 0) {
    std::string h;
    PutBig32(h, wide ? 0xcafebabf : 0xcafebabe);
    PutBig32(h, static_cast<uint32_t>(claimed != 0 ? claimed : cpus.size()));
    for (uint32_t cpu : cpus) {
        std::string entry;
        PutBig32(entry, cpu);
        entry.resize(wide ? 32 : 20, '\0');
        h += entry;
    }
    return h;
}

constexpr uint32_t kX86_64 = 0x01000007;
constexpr uint32_t kArm64 = 0x0100000c;

TEST(BinaryArch, MachineNameIsTheKernelsName) {
    tarvo::processes::Child uname;
    ASSERT_TRUE(uname.Start({"/bin/uname", "-m"}, {}, true));
    uname.Wait();
    // uname ends its output with a line feed, hence the one added here.
    EXPECT_EQ(MachineName() + "\n", uname.Output());
}

TEST(BinaryArch, RealElfFilesHoldCodeForThisMachineOnly) {
    const std::string here = MachineName();
    const std::string other = here == "x86_64" ? "aarch64" : "x86_64";
    for (const char* path : {"/proc/self/exe", "/bin/sh", "/bin/sleep"}) {
        EXPECT_TRUE(ContainsCodeForMachine(path, here)) << path;
        EXPECT_FALSE(ContainsCodeForMachine(path, other)) << path;
    }
}

TEST(BinaryArch, HeadersAreMatchedByFormatClassByteOrderAndCpu) {
    struct Row {
        const char* what;
        std::string head;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    // Each machine in holds must match and each in lacks must not. Aliases such as arm64 for
    // aarch64 and i686 for i386 are accepted, and an empty name never matches.
    const std::vector<Row> rows = {
        {"ELF64 x86_64", Elf(2, 1, 62), {"x86_64"}, {"aarch64", "i686"}},
        {"ELF64 aarch64", Elf(2, 1, 183), {"aarch64", "arm64"}, {"x86_64"}},
        {"ELF32 i386", Elf(1, 1, 3), {"i386", "i686"}, {"x86_64"}},
        // 32-bit code for the x86_64 instruction set cannot load into a 64-bit process.
        {"ELF32 x32", Elf(1, 1, 62), {}, {"x86_64"}},
        {"ELF64 big-endian ppc64", Elf(2, 2, 21), {"ppc64"}, {"ppc64le", "x86_64"}},
        {"ELF bad byte order", Elf(2, 0, 62), {}, {"x86_64"}},
        {"Mach-O 64 x86_64", ThinMachO(0xfeedfacf, kX86_64, false), {"x86_64"}, {"aarch64"}},
        {"Mach-O 64 arm64", ThinMachO(0xfeedfacf, kArm64, false), {"aarch64", "arm64"}, {"x86_64"}},
        {"Mach-O 32 i386", ThinMachO(0xfeedface, 7, false), {"i686"}, {"x86_64"}},
        {"Mach-O big-endian ppc64",
         ThinMachO(0xfeedfacf, 0x01000012, true),
         {"ppc64"},
         {"x86_64", "aarch64"}},
        {"universal x86_64+arm64",
         Universal({kX86_64, kArm64}, false),
         {"x86_64", "aarch64"},
         {"i686"}},
        {"universal-64 arm64", Universal({kArm64}, true), {"arm64"}, {"x86_64"}},
        // Claims two slices but holds the table of one.
        {"truncated universal", Universal({kX86_64}, false, 2), {}, {"x86_64"}},
        // A Java class file shares the magic; its second word is the class version.
        {"Java class", Universal({}, false, 52) + std::string(64, '\0'), {}, {"x86_64"}},
        {"ELF machine unknown by name", Elf(2, 1, 62), {}, {"sparc64", ""}},
        {"text", "#!/bin/sh\necho hello\n", {}, {"x86_64", "aarch64"}},
        {"short",
         "\x7f"
         "EL",
         {},
         {"x86_64"}},
        {"empty", "", {}, {"x86_64"}},
    };
    for (const Row& row : rows) {
        for (const std::string& m : row.holds) {
            EXPECT_TRUE(HeaderContainsCodeForMachine(row.head, m)) << row.what << " / " << m;
        }
        for (const std::string& m : row.lacks) {
            EXPECT_FALSE(HeaderContainsCodeForMachine(row.head, m)) << row.what << " / " << m;
        }
    }
}

TEST(BinaryArch, FilesAreReadFromDiskAndOnlyRegularFilesCount) {
    tarvo::test::ScopedTestEnv env;
    const std::string universal = env.dir() + "/universal";
    // 4096 bytes follow the two-entry table, so the file is longer than its header.
    tarvo::test::WriteFile(universal, Universal({kArm64, kX86_64}, false) + std::string(4096, 'x'));
    EXPECT_TRUE(ContainsCodeForMachine(universal, "x86_64"));
    EXPECT_TRUE(ContainsCodeForMachine(universal, "arm64"));

    const std::string fifo = env.dir() + "/fifo";
    // Opening a FIFO for reading waits for a writer, so the file's type must be checked before it
    // is read.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Must neither block on the pipe nor count it.
    EXPECT_FALSE(ContainsCodeForMachine(fifo, MachineName()));
    EXPECT_FALSE(ContainsCodeForMachine(env.dir(), MachineName()));
    EXPECT_FALSE(ContainsCodeForMachine(env.dir() + "/missing", MachineName()));
}

}  // namespace
