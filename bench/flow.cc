#include "flow.h"

#include <cstdlib>
#include <cstring>

#include "quvask.h"

namespace bench {

int RunFlow(const char* path, Flow flow) {
  int32_t st = 0;
  QV_Handle h = QV_OpenFile("", path, &st);
  if (st != QV_OK) return st == QV_E_MALFORMED && QV_ErrorLine() == 1 ? 0 : 1;
  const char* lists[] = {"PS-PROTECTED", "PS-UNPROTECTED"};
  int gets = flow == Flow::kOpen ? 0 : flow == Flow::kGetFirst ? 1 : 2;
  for (int i = 0; i < gets; ++i) {
    const char* section = lists[i];
    QV_Value v;
    if (!QV_GetValue(h, section, "PDLFilelist", &v, &st)) return 1;
    char* at = std::strstr(v.text, "RizErer.ps");
    if (flow == Flow::kEnable && at == nullptr) {
      size_t len = std::strlen(v.text);
      char* grown = static_cast<char*>(std::malloc(len + 12));
      if (grown == nullptr) return 1;
      std::memcpy(grown, v.text, len);
      std::memcpy(grown + len, " RizErer.ps", 12);
      QV_Value* r = QV_EncodeString(grown, &st);
      std::free(grown);
      if (!QV_PutValue(h, section, "PDLFilelist", r, &st)) return 1;
    } else if (flow == Flow::kDisable && at != nullptr) {
      std::memmove(at, at + 10, std::strlen(at + 10) + 1);
      QV_Value* r = QV_EncodeString(v.text, &st);
      if (!QV_PutValue(h, section, "PDLFilelist", r, &st)) return 1;
    }
    QV_FreeVal(&v, &st);
  }
  return QV_CloseFile(h, &st) ? 0 : 1;
}

}  // namespace bench
