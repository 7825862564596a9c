// The lower-case mapping asked of libutf8proc, where the build has it.
#include <utf8proc.h>

#include "processor/case_mapping.h"

namespace processor {

char32_t SimpleLowerCase(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace processor
