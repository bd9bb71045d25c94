// UTF-8 validation with AVX2, 32 bytes at a time, chosen at run time when the processor has it.
//
// The algorithm is the lookup-table one of John Keiser and Daniel Lemire, "Validating UTF-8 In
// Less Than One Instruction Per Byte" (Software: Practice and Experience, 2021): three table
// lookups on the nibbles of each byte and of the byte before it catch every ill-formed pair
// (too short, too long, overlong, surrogate, above U+10FFFF, two continuations), and a
// saturating subtraction tells where the third and fourth byte of a long sequence must be
// continuation bytes.
//
// Every error is flagged at most three bytes after the start of the ill-formed sequence that
// causes it: at the byte after the lead for a bad pair, at the missing or extra continuation
// byte otherwise. So the bytes before the character that starts three bytes ahead of the first
// flagged byte are well-formed, and the scalar check in utf8.cpp, resumed there, finds the exact
// place within a few bytes.

#include <immintrin.h>

#include <cstdint>

#include "testkit/os/utf8_detail.hpp"

namespace testkit::detail {

namespace {

// The error bits of the pair (previous byte, byte); names after the paper.
constexpr std::uint8_t too_short = 1 << 0;       // lead or ASCII followed by lead or ASCII
constexpr std::uint8_t too_long = 1 << 1;        // ASCII followed by a continuation byte
constexpr std::uint8_t overlong_3 = 1 << 2;      // E0 followed by 80..9F
constexpr std::uint8_t too_large = 1 << 3;       // F4 followed by 90..BF, or F5..FF
constexpr std::uint8_t surrogate = 1 << 4;       // ED followed by A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;      // C0 or C1
constexpr std::uint8_t too_large_1000 = 1 << 6;  // F5..FF followed by 80..8F
constexpr std::uint8_t overlong_4 = 1 << 6;      // F0 followed by 80..8F
constexpr std::uint8_t two_conts = 1 << 7;       // continuation followed by continuation
constexpr std::uint8_t carry = too_short | too_long | two_conts;

// A 16-entry table in both 128-bit lanes, as `vpshufb` looks up within each lane.
[[gnu::target("avx2")]] __m256i table(std::uint8_t e0, std::uint8_t e1, std::uint8_t e2,
                                      std::uint8_t e3, std::uint8_t e4, std::uint8_t e5,
                                      std::uint8_t e6, std::uint8_t e7, std::uint8_t e8,
                                      std::uint8_t e9, std::uint8_t e10, std::uint8_t e11,
                                      std::uint8_t e12, std::uint8_t e13, std::uint8_t e14,
                                      std::uint8_t e15) {
    return _mm256_setr_epi8(static_cast<char>(e0), static_cast<char>(e1), static_cast<char>(e2),
                            static_cast<char>(e3), static_cast<char>(e4), static_cast<char>(e5),
                            static_cast<char>(e6), static_cast<char>(e7), static_cast<char>(e8),
                            static_cast<char>(e9), static_cast<char>(e10), static_cast<char>(e11),
                            static_cast<char>(e12), static_cast<char>(e13), static_cast<char>(e14),
                            static_cast<char>(e15), static_cast<char>(e0), static_cast<char>(e1),
                            static_cast<char>(e2), static_cast<char>(e3), static_cast<char>(e4),
                            static_cast<char>(e5), static_cast<char>(e6), static_cast<char>(e7),
                            static_cast<char>(e8), static_cast<char>(e9), static_cast<char>(e10),
                            static_cast<char>(e11), static_cast<char>(e12), static_cast<char>(e13),
                            static_cast<char>(e14), static_cast<char>(e15));
}

struct tables {
    __m256i byte_1_high;
    __m256i byte_1_low;
    __m256i byte_2_high;
    __m256i incomplete_limit;
};

[[gnu::target("avx2")]] tables make_tables() {
    tables t;
    t.byte_1_high = table(
        // 0_______: ASCII
        too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
        // 10______: continuation
        two_conts, two_conts, two_conts, two_conts,
        // 1100____, 1101____: two-byte lead
        too_short | overlong_2, too_short,
        // 1110____: three-byte lead
        too_short | overlong_3 | surrogate,
        // 1111____: four-byte lead (or worse)
        too_short | too_large | too_large_1000 | overlong_4);
    t.byte_1_low = table(
        // ____0000
        carry | overlong_3 | overlong_2 | overlong_4,
        // ____0001
        carry | overlong_2,
        // ____001_
        carry, carry,
        // ____0100
        carry | too_large,
        // ____0101, ____011_, ____1___
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        // ____1101
        carry | too_large | too_large_1000 | surrogate,
        // ____111_
        carry | too_large | too_large_1000, carry | too_large | too_large_1000);
    t.byte_2_high = table(
        // 0_______: ASCII
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        // 1000____
        too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,
        // 1001____
        too_long | overlong_2 | two_conts | overlong_3 | too_large,
        // 101_____
        too_long | overlong_2 | two_conts | surrogate | too_large,
        too_long | overlong_2 | two_conts | surrogate | too_large,
        // 11______: lead
        too_short, too_short, too_short, too_short);
    // A block that ends in the first bytes of a sequence: its last byte a lead, the one before a
    // three- or four-byte lead, or the third last a four-byte lead.
    t.incomplete_limit =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return t;
}

// `input` moved `n` bytes later, with the last `n` bytes of `previous` in front.
template <int n>
[[gnu::target("avx2")]] __m256i before(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - n);
}

[[gnu::target("avx2")]] __m256i high_nibbles(__m256i bytes) {
    return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// Nonzero bytes where `input`, after the block `previous`, breaks a rule of well-formed UTF-8.
[[gnu::target("avx2")]] __m256i errors(const tables& t, __m256i input, __m256i previous) {
    const __m256i previous_1 = before<1>(input, previous);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(t.byte_1_high, high_nibbles(previous_1)),
                         _mm256_shuffle_epi8(t.byte_1_low,
                                             _mm256_and_si256(previous_1, _mm256_set1_epi8(0x0F)))),
        _mm256_shuffle_epi8(t.byte_2_high, high_nibbles(input)));
    // Bit 7 where the byte must be the third or fourth of a sequence; the pair check above set
    // `two_conts` (bit 7) for every continuation after a continuation, and the two must agree.
    const __m256i third = _mm256_subs_epu8(before<2>(input, previous),
                                           _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(before<3>(input, previous),
                                            _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, special);
}

// The start of the character that holds `pos`, found by stepping back over continuation bytes,
// never before the start of the data.
std::size_t character_start(const unsigned char* data, std::size_t pos) {
    while (pos > 0 && (data[pos] & 0xC0) == 0x80) {
        --pos;
    }
    return pos;
}

// The place to resume the scalar check when the bytes before `pos` passed: three bytes before
// it, where a sequence that `pos` belongs to may have started, at the start of a character.
std::size_t resume_point(const unsigned char* data, std::size_t pos) {
    return character_start(data, pos < 3 ? 0 : pos - 3);
}

[[gnu::target("avx2")]] std::size_t well_formed_blocks_avx2(const unsigned char* data,
                                                            std::size_t size) noexcept {
    constexpr std::size_t block = 32;
    if (size < block) {
        return 0;
    }
    const tables t = make_tables();
    const __m256i zero = _mm256_setzero_si256();
    __m256i previous = zero;
    __m256i previous_incomplete = zero;
    std::size_t pos = 0;
    for (; pos + block <= size; pos += block) {
        const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
        if (_mm256_movemask_epi8(input) == 0) {
            // All ASCII: well-formed, unless the block before ended inside a sequence.
            if (!_mm256_testz_si256(previous_incomplete, previous_incomplete)) {
                return resume_point(data, pos);
            }
            previous_incomplete = zero;
        } else {
            const __m256i found = errors(t, input, previous);
            const auto bad =
                ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(found, zero)));
            if (bad != 0) {
                return resume_point(data, pos + static_cast<std::size_t>(__builtin_ctz(bad)));
            }
            previous_incomplete = _mm256_subs_epu8(input, t.incomplete_limit);
        }
        previous = input;
    }
    // The last block may end inside a character, which the scalar check then reads whole.
    return resume_point(data, pos);
}

}  // namespace

std::size_t well_formed_blocks(const unsigned char* data, std::size_t size) noexcept {
    if (__builtin_cpu_supports("avx2")) {
        return well_formed_blocks_avx2(data, size);
    }
    return 0;
}

}  // namespace testkit::detail
