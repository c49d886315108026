// Reads the version stamp note ("Kestrin", type 1, three 32-bit words) from an ELF file.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr uint32_t stamp_type = 1;
// The array's size is 8 with the terminating zero, which an ELF note's name size also counts.
constexpr char stamp_owner[] = "Kestrin";

// Rounds up to a multiple of four, as name and descriptor are padded in the note: 8 stays 8, 9
// becomes 12.
uint32_t align4(uint64_t v) { return static_cast<uint32_t>((v + 3) & ~uint64_t(3)); }

// A note is a 12-byte header, the padded name and the padded descriptor. The stamp takes 12 + 8 +
// 12 = 32 bytes. Fields are copied with memcpy because the buffer promises no alignment.
std::optional<version_stamp> scan_notes(const unsigned char* p, uint64_t size) {
    uint64_t off = 0;
    while (off + 12 <= size) {
        uint32_t namesz, descsz, type;
        std::memcpy(&namesz, p + off, 4);
        std::memcpy(&descsz, p + off + 4, 4);
        std::memcpy(&type, p + off + 8, 4);
        uint64_t name_off = off + 12;
        uint64_t desc_off = name_off + align4(namesz);
        uint64_t next = desc_off + align4(descsz);
        // Must precede the reads of name and descriptor. A note that overruns the section ends
        // this scan, since the next one cannot be located.
        if (next > size || next <= off) return std::nullopt;
        if (type == stamp_type && namesz == sizeof stamp_owner && descsz == 12 &&
            std::memcmp(p + name_off, stamp_owner, sizeof stamp_owner) == 0) {
            uint32_t w[3];
            std::memcpy(w, p + desc_off, 12);
            return version_stamp{static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2])};
        }
        off = next;
    }
    return std::nullopt;
}

template <typename Ehdr, typename Shdr>
std::optional<version_stamp> scan_sections(const std::vector<unsigned char>& f) {
    if (f.size() < sizeof(Ehdr)) return std::nullopt;
    Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shoff == 0) return std::nullopt;
    uint64_t count = eh.e_shnum;
    // Dividing the space left, instead of multiplying the count, keeps the test free of overflow.
    if (eh.e_shoff > f.size() || count > (f.size() - eh.e_shoff) / sizeof(Shdr)) return std::nullopt;
    std::vector<Shdr> sh(count);
    if (count) std::memcpy(sh.data(), f.data() + eh.e_shoff, count * sizeof(Shdr));
    for (const Shdr& s : sh) {
        if (s.sh_type != SHT_NOTE) continue;
        // The offset is tested first so that the subtraction cannot wrap. A section outside the
        // file is skipped and the search goes on.
        if (s.sh_offset > f.size() || s.sh_size > f.size() - s.sh_offset) continue;
        if (auto v = scan_notes(f.data() + s.sh_offset, s.sh_size)) return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<version_stamp> read_version_stamp(const char* path) {
    if (!path) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test makes the identification bytes indexed below readable.
    if (f.size() < EI_NIDENT || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    if (f[EI_DATA] != ELFDATA2LSB) return std::nullopt;  // this build's own files only
    if (f[EI_CLASS] == ELFCLASS64) return scan_sections<Elf64_Ehdr, Elf64_Shdr>(f);
    if (f[EI_CLASS] == ELFCLASS32) return scan_sections<Elf32_Ehdr, Elf32_Shdr>(f);
    return std::nullopt;
}

}  // namespace platform
