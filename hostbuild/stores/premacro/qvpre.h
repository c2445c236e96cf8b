/* What quvask.h needs before it: how the store packs a member. */
#ifndef QVPRE_H
#define QVPRE_H

#define QE_PACKED __attribute__((packed))

#endif
