// The mark that makes an executable kiv, whatever its file is called: an ELF
// note (owner "kiv", type kNoteType) that the program's main file places in
// its image with KIV_EXE_MARK. Which running process is a kiv loop is decided
// with it (common/serving): a copy of kiv under any name carries it, while a
// script (whose executable is its interpreter) or any other program that
// merely carries a loop's arguments does not. Reading it runs nothing.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kiv::exe_mark {

inline constexpr std::uint32_t kNoteType = 0x6b697601;

// One ELF note as it lies in the image: sizes and type, then the owner and
// the description, each a multiple of 4 bytes.
struct Note {
  std::uint32_t name_size = 4;
  std::uint32_t desc_size = 4;
  std::uint32_t type = kNoteType;
  char name[4] = {'k', 'i', 'v', '\0'};
  char desc[4] = {'l', 'o', 'o', 'p'};
};

// True when `file` is an ELF image of this machine's class and byte order
// whose note segments hold the mark. False when it cannot be read or is
// anything else. /proc/PID/exe may be given: it opens the file the process
// runs even when that file has since been replaced or removed.
bool carries_mark(const std::filesystem::path& file);

}  // namespace kiv::exe_mark

// The mark itself: placed once, at namespace scope, in a program's main file.
// The section name makes it a note that the linker puts in a note segment.
#define KIV_EXE_MARK \
  [[gnu::used, gnu::section(".note.kiv"), gnu::aligned(4)]] const ::kiv::exe_mark::Note kiv_exe_mark {}
