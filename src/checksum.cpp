/*
 *  The checksum of a checkpoint snapshot's bytes: CRC-64 with the
 *  polynomial of ECMA-182 in its reflected form, initial value and final
 *  xor all ones (the CRC-64 of the xz format; of the nine bytes "123456789"
 *  it is 0x995DC9BBDF1939FA).  A CRC of 64 bits detects every change of up
 *  to 64 consecutive bits, so every change of a single byte, and misses
 *  other damage with a probability of 2^-64.
 *
 *  Eight bytes at a time, through eight tables of 256 entries built on
 *  every call (2048 entries, nothing kept between calls): snapshots of
 *  several MB are written every few minutes of a run, and their checksum
 *  should cost next to nothing beside their serialization.  The bytes are
 *  read one by one, so the result does not depend on the machine's byte
 *  order.  The test compares it with a plain-R transcription, bit by bit
 *  from the polynomial, using identical().
 */
#include <cstdint>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

const std::uint64_t reflected_polynomial = 0xC96C5795D7870F42ULL;

void build_tables(std::uint64_t table[8][256])
{
    for (int b = 0; b < 256; ++b) {
        std::uint64_t crc = static_cast<std::uint64_t>(b);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1U) ? (crc >> 1) ^ reflected_polynomial : crc >> 1;
        table[0][b] = crc;
    }
    /* table[k][b]: the CRC of byte b followed by k zero bytes */
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b)
            table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFFU];
}

std::uint64_t crc64(const unsigned char *p, R_xlen_t n)
{
    std::uint64_t table[8][256];
    build_tables(table);
    std::uint64_t crc = ~static_cast<std::uint64_t>(0);
    R_xlen_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        for (int k = 7; k >= 0; --k) word = (word << 8) | p[i + k];
        crc ^= word;
        crc = table[7][crc & 0xFFU] ^ table[6][(crc >> 8) & 0xFFU] ^
              table[5][(crc >> 16) & 0xFFU] ^ table[4][(crc >> 24) & 0xFFU] ^
              table[3][(crc >> 32) & 0xFFU] ^ table[2][(crc >> 40) & 0xFFU] ^
              table[1][(crc >> 48) & 0xFFU] ^ table[0][crc >> 56];
    }
    for (; i < n; ++i) crc = (crc >> 8) ^ table[0][(crc ^ p[i]) & 0xFFU];
    return ~crc;
}

}  // namespace

extern "C" {

/*  crc64_call(bytes): the CRC-64 of the raw vector `bytes`, as a raw vector
 *  of 8 bytes, the most significant first.
 */
SEXP crc64_call(SEXP bytes)
{
    if (TYPEOF(bytes) != RAWSXP) Rf_error("bytes must be a raw vector");
    const std::uint64_t crc = crc64(RAW(bytes), XLENGTH(bytes));
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, 8));
    for (int k = 0; k < 8; ++k)
        RAW(out)[k] = static_cast<Rbyte>((crc >> (8 * (7 - k))) & 0xFFU);
    UNPROTECT(1);
    return out;
}

}  // extern "C"
