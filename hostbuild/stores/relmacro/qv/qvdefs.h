/* The store's definitions. */
#ifndef QV_QVDEFS_H
#define QV_QVDEFS_H

#include "qvpack.h"

typedef unsigned short QR_KIND;

#endif
