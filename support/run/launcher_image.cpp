// The launcher's executable (support/launcher/), built into this binary: a
// suite copied elsewhere, or run by a user who cannot enter the build tree,
// still has the very launcher it was built with.
#include "support/run/launcher_image.h"

// FDI_LAUNCHER_FILE comes from the build, which refuses double quotes in it.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl fdi_launcher_image_begin\n"
    "fdi_launcher_image_begin:\n"
    ".incbin \"" FDI_LAUNCHER_FILE "\"\n"
    ".globl fdi_launcher_image_end\n"
    "fdi_launcher_image_end:\n"
    ".previous\n");

extern "C" const unsigned char fdi_launcher_image_begin[];
extern "C" const unsigned char fdi_launcher_image_end[];

namespace fdi {

std::span<const unsigned char> launcher_image() noexcept {
  return {fdi_launcher_image_begin, fdi_launcher_image_end};
}

const char* launcher_file() noexcept { return FDI_LAUNCHER_FILE; }

}  // namespace fdi
