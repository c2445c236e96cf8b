/* See stddef.h: the argument list type of the x86-64 calling convention,
 * as the C library's headers name it in their declarations.  For the
 * host-store test only. */
#ifndef HOSTSTORE_CHIBICC_STDARG_H
#define HOSTSTORE_CHIBICC_STDARG_H

typedef struct {
  unsigned int gp_offset;
  unsigned int fp_offset;
  void *overflow_arg_area;
  void *reg_save_area;
} hoststore_va_elem;
typedef hoststore_va_elem va_list[1];
typedef va_list __gnuc_va_list;

#endif
