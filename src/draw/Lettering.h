#pragma once
// The pictures' lettering: Korean labels where the machine has a font with Hangul (Debian's
// fonts-nanum, say), the English ones otherwise, so that no label comes out as empty boxes.

#include <string>

namespace carwatch {

struct Lettering {
  std::string family = "sans-serif";  // for cairo's toy text
  bool korean = false;
};

// Asks fontconfig for a sans-serif face for Korean and takes it when it has every Hangul
// syllable the labels use.
Lettering findLettering();

}  // namespace carwatch
