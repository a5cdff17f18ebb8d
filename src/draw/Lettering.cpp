#include "draw/Lettering.h"

#include <fontconfig/fontconfig.h>

namespace carwatch {

namespace {

// The syllables of the labels: 배터리, 운행, 충전, the weekdays, and the capacity picture's
// 추정 용량, 중앙값에서 제외.
constexpr char32_t labelSyllables[] = U"배터리운행충전일월화수목금토추정용량중앙값에서제외";

}  // namespace

Lettering findLettering() {
  Lettering lettering;
  if (!FcInit()) return lettering;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ko"));
  if (!pattern) return lettering;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  // Fontconfig always matches something; the best match may still lack Hangul.
  if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
    FcCharSet* chars = nullptr;
    FcChar8* family = nullptr;
    bool hasAll = FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch &&
                  FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch;
    for (const char32_t* c = labelSyllables; hasAll && *c; ++c)
      hasAll = FcCharSetHasChar(chars, static_cast<FcChar32>(*c));
    if (hasAll) {
      lettering.family = reinterpret_cast<const char*>(family);
      lettering.korean = true;
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return lettering;
}

}  // namespace carwatch
