#include "generate.h"

namespace bench {

std::string GenerateConfig(size_t bytes, bool listed) {
  std::string s = "# generated server configuration\n[GENERAL]\nName = bench\n";
  for (int q = 1; s.size() + 200 < bytes; ++q) {
    s += "\n[queue-" + std::to_string(q) + "]\n";
    for (int k = 1; k <= 20 && s.size() + 200 < bytes; ++k) {
      s += "Option-" + std::to_string(k) + " = value " + std::to_string(q) +
           " " + std::to_string(k) + " with some ordinary text\n";
    }
  }
  const char* rizerer = listed ? " RizErer.ps" : "";
  s += std::string("\n[PS-PROTECTED]\nPDLFilelist = Fonts.ps Prolog.ps") +
       rizerer + " Halftone.ps\nResolution = 600\n";
  s += std::string("\n[PS-UNPROTECTED]\nPDLFilelist = Prolog.ps") + rizerer +
       "\n[trailer]\nNote = end\n";
  return s;
}

}  // namespace bench
