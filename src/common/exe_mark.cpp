#include "common/exe_mark.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace kiv::exe_mark {

namespace {

// Note segments are small (a few build notes); a bigger one is no kiv image.
constexpr std::size_t kMaxNoteBytes = 64 * 1024;
constexpr std::size_t kMaxHeaders = 256;

bool read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::size_t padded(std::size_t size, std::size_t align) { return (size + align - 1) / align * align; }

// Whether the notes in `bytes` (a segment aligned to `align`, 4 or 8) hold
// the mark. Each note starts at an aligned offset: three words, the owner
// from byte 12, the description from the first aligned offset after the
// owner, and the next note from the first aligned offset after that (in a
// segment aligned to 8, a description follows a 4-byte owner at byte 16).
bool notes_hold_mark(const std::vector<char>& bytes, std::size_t align) {
  const Note mark{};
  std::size_t at = 0;
  while (bytes.size() - at >= 12) {
    std::uint32_t words[3];
    std::memcpy(words, bytes.data() + at, sizeof words);
    const std::size_t name_at = at + 12;
    if (words[0] > bytes.size() || words[1] > bytes.size()) return false;
    const std::size_t desc_at = padded(name_at + words[0], align);
    const std::size_t desc_end = desc_at + words[1];
    if (desc_end > bytes.size()) return false;
    if (words[0] == mark.name_size && words[1] == mark.desc_size && words[2] == mark.type &&
        std::memcmp(bytes.data() + name_at, mark.name, sizeof mark.name) == 0 &&
        std::memcmp(bytes.data() + desc_at, mark.desc, sizeof mark.desc) == 0) {
      return true;
    }
    // The last note may go without its padding.
    at = std::min(padded(desc_end, align), bytes.size());
  }
  return false;
}

bool image_holds_mark(int fd) {
  Elf64_Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
  const unsigned char own_order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_DATA] != own_order || header.e_phentsize != sizeof(Elf64_Phdr)) return false;
  if (header.e_phnum == 0 || header.e_phnum > kMaxHeaders) return false;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!read_at(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) return false;
  for (const auto& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxNoteBytes) continue;
    std::vector<char> bytes(segment.p_filesz);
    if (!read_at(fd, bytes.data(), bytes.size(), segment.p_offset)) continue;
    if (notes_hold_mark(bytes, segment.p_align == 8 ? 8 : 4)) return true;
  }
  return false;
}

}  // namespace

bool carries_mark(const std::filesystem::path& file) {
  // Never blocks on a FIFO or a device: only a regular file is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool marked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && image_holds_mark(fd);
  ::close(fd);
  return marked;
}

}  // namespace kiv::exe_mark
