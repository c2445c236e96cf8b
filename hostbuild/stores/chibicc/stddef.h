/* The two standard headers Debian's chibicc package lacks (it looks for
 * them beside its program), enough for the C library's headers and the
 * configure's probes: the host-store test gives chibicc this folder with
 * -I.  For that test only. */
#ifndef HOSTSTORE_CHIBICC_STDDEF_H
#define HOSTSTORE_CHIBICC_STDDEF_H

#define NULL ((void *)0)
typedef unsigned long size_t;
typedef long ptrdiff_t;
typedef int wchar_t;
#define offsetof(type, member) ((size_t) & ((type *)0)->member)

#endif
