// The ASCII spelling of a name for the patient-name matcher: Latin letters lose their marks,
// ligatures become letter pairs, other scripts are spelt in Latin letters (ICU transforms), and
// what cannot be spelt becomes "[?]". Thread-safe: each call spells with a copy of the transform no
// other call uses at the time.
#pragma once

#include <string>
#include <string_view>

namespace name_matcher {

// Text whose characters all lie at or below U+007E comes back unchanged. Otherwise everything
// before the first character above U+007E is kept as it is and the rest is transliterated:
// printable ASCII stays, control characters (C0, DEL, C1) and format characters such as the soft
// hyphen give nothing, and each character left outside ASCII gives "[?]". The result is always
// ASCII.
std::string transliterate_to_ascii(std::string_view text);

}  // namespace name_matcher
