#!/usr/bin/env python3
# XXH64, written from its published description, a second implementation
# beside the store's: it gives the published values and the others that
# quvask_test's ChecksumTest.IsXxh64 checks.
#   python3 testing/xxh64_reference.py     prints each row's length and hash
M = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F,
                      0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)
def rotl(x, r): return ((x << r) | (x >> (64 - r))) & M
def rnd(acc, lane): return (rotl((acc + lane * P2) & M, 31) * P1) & M
def merge(acc, v): return (((acc ^ rnd(0, v)) * P1) + P4) & M
def le(b): return int.from_bytes(b, 'little')
def xxh64(data, seed=0):
    n = len(data); p = 0
    if n >= 32:
        v = [(seed + P1 + P2) & M, (seed + P2) & M, seed, (seed - P1) & M]
        while p + 32 <= n:
            for i in range(4):
                v[i] = rnd(v[i], le(data[p + 8*i:p + 8*i + 8]))
            p += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & M
        for x in v: h = merge(h, x)
    else:
        h = (seed + P5) & M
    h = (h + n) & M
    while p + 8 <= n:
        h = (rotl(h ^ rnd(0, le(data[p:p+8])), 27) * P1 + P4) & M; p += 8
    if p + 4 <= n:
        h = (rotl(h ^ ((le(data[p:p+4]) * P1) & M), 23) * P2 + P3) & M; p += 4
    while p < n:
        h = (rotl(h ^ ((data[p] * P5) & M), 11) * P1) & M; p += 1
    h ^= h >> 33; h = (h * P2) & M; h ^= h >> 29; h = (h * P3) & M; h ^= h >> 32
    return h

def pattern(n):
    return bytes((i * 131 + 7) & 0xFF for i in range(n))


if __name__ == '__main__':
    for data in [b"", b"a", b"abc", b"Nobody inspects the spammish repetition",
                 b"abcdefghijkl", pattern(32), pattern(1055)]:
        print(len(data), "0x%016X" % xxh64(data))
