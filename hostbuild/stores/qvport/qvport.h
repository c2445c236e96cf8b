/* The store's portability header: how its records are packed on each
 * compiler the store was built with. */
#ifndef QVPORT_H
#define QVPORT_H

#if defined(__GNUC__) || defined(__TINYC__) || defined(__PCC__)
#define QVPORT_PACKED __attribute__((packed))
#else
#define QVPORT_PACKED
#endif

#endif
