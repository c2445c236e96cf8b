/* How the store packs its records. */
#ifndef QV_QVPACK_H
#define QV_QVPACK_H

#define QV_PACKED __attribute__((packed))

#endif
