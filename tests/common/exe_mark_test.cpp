#include "common/exe_mark.hpp"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace kiv::exe_mark {
namespace {

namespace fs = std::filesystem;

std::size_t align_up(std::size_t size, std::size_t align) { return (size + align - 1) / align * align; }

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// One note as the ELF rules lay it out in a segment aligned to `align`: the
// three words, the owner from byte 12, the description from the first
// aligned offset after the owner, the next note from the first aligned
// offset after the description.
std::string note(std::string_view owner, std::string_view desc, std::uint32_t type, std::size_t align) {
  std::string out;
  put(out, static_cast<std::uint32_t>(owner.size()));
  put(out, static_cast<std::uint32_t>(desc.size()));
  put(out, type);
  out += owner;
  out.resize(align_up(out.size(), align), '\0');
  out += desc;
  out.resize(align_up(out.size(), align), '\0');
  return out;
}

const std::string_view kOwner{"kiv\0", 4};
const std::string_view kLoop{"loop", 4};

// A 64-bit ELF image of this machine with one note segment of `align`.
std::string image_with_notes(const std::string& notes, std::uint64_t align) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment{};
  segment.p_type = PT_NOTE;
  segment.p_offset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);  // 120: a multiple of 8
  segment.p_filesz = notes.size();
  segment.p_memsz = notes.size();
  segment.p_align = align;
  std::string out;
  put(out, header);
  put(out, segment);
  return out + notes;
}

class ExeMarkNotes : public test::TempHomeTest {};

TEST_F(ExeMarkNotes, FoundInSegmentsAlignedToFourAndToEight) {
  // A GNU property note (8-aligned in the images that carry one) before
  // the mark, and an owner whose padding differs from 12 + its size.
  struct Case {
    const char* name;
    std::uint64_t align;
    std::string notes;
    bool marked;
  };
  const std::string_view gnu{"GNU\0", 4};
  const std::string property(16, '\x01');
  const std::vector<Case> cases = {
      {"the mark alone, 4", 4, note(kOwner, kLoop, kNoteType, 4), true},
      {"the mark alone, 8", 8, note(kOwner, kLoop, kNoteType, 8), true},
      {"after a GNU property, 8", 8, note(gnu, property, NT_GNU_PROPERTY_TYPE_0, 8) + note(kOwner, kLoop, kNoteType, 8),
       true},
      {"after a GNU property, 4", 4, note(gnu, property, NT_GNU_PROPERTY_TYPE_0, 4) + note(kOwner, kLoop, kNoteType, 4),
       true},
      {"after a five-byte owner, 8", 8, note("abcd\0", "xyz", 1, 8) + note(kOwner, kLoop, kNoteType, 8), true},
      {"after a five-byte owner, 4", 4, note("abcd\0", "xyz", 1, 4) + note(kOwner, kLoop, kNoteType, 4), true},
      // The last note of a segment may go without its padding, not without
      // its description.
      {"the mark without its padding, 8", 8, note(kOwner, kLoop, kNoteType, 8).substr(0, 20), true},
      {"the mark cut in its description, 8", 8, note(kOwner, kLoop, kNoteType, 8).substr(0, 19), false},
      // Not the mark: another description, type or owner.
      {"another description, 8", 8, note(kOwner, "pool", kNoteType, 8), false},
      {"another type, 8", 8, note(kOwner, kLoop, kNoteType + 1, 8), false},
      {"another owner, 8", 8, note(gnu, kLoop, kNoteType, 8), false},
      // Laid out for 4 in a segment that says 8: the description is not
      // where the rules put it.
      {"a 4-layout in an 8-segment", 8, note("abcd\0", "xyz", 1, 4) + note(kOwner, kLoop, kNoteType, 4), false},
      {"no notes", 8, "", false},
  };
  for (const auto& c : cases) {
    const fs::path file = home.root() / "image";
    test::write_file(file, image_with_notes(c.notes, c.align));
    EXPECT_EQ(carries_mark(file), c.marked) << c.name;
  }
}

}  // namespace
}  // namespace kiv::exe_mark
