/* The public header, used from C. */
#include "quvask.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  int32_t status = -1;
  QV_Value *v = QV_EncodeString("a b ", &status);
  QV_Handle h = QV_OpenFile("", "/nonexistent/server.config", &status);
  if (v == NULL || strcmp(v->text, "\"a b \"") != 0 || h != NULL ||
      status != QV_E_NOFILE || !QV_FreeVal(v, &status)) {
    fprintf(stderr, "quvask.h from C: unexpected results\n");
    return 1;
  }
  printf("%s\n", QV_StatusText(QV_E_NOFILE));
  return 0;
}
