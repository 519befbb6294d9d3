#pragma once

// The inner loop of big-integer multiplication, kept apart from BigUIntBE so
// the fast x86-64 form and the portable form can be checked against each
// other. Inline, since a Montgomery product calls it twice per limb.
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>

namespace lumarest::limbs {

using Limb = std::uint64_t;

// Every row form adds factor·b[0..n−1] to in[0..n−1]: it writes the low n
// limbs of the sum to out[0..n−1] and returns limb n. out may be in, or
// in − 1 (each in[j] is read before out[j] is written), which shifts the sum
// down by one limb and so needs in[−1] to be writable.

inline Limb mulAddRowPortable(Limb* out, const Limb* in, const Limb* b, Limb factor, std::size_t n) {
    // Full 128-bit limb products; a compiler extension, hence the marker.
    __extension__ typedef unsigned __int128 Wide;
    Limb carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const Wide sum = static_cast<Wide>(factor) * b[j] + in[j] + carry;
        out[j] = static_cast<Limb>(sum);
        carry = static_cast<Limb>(sum >> 64);
    }
    return carry;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMAREST_LIMB_ROW_ADX 1

// Only on processors with BMI2 and ADX (hasFastMulAddRow()). One limb:
// (hi, lo) = factor·b[j]; out[j] = in[j] + lo + the CF carry + the previous hi
// + the OF carry. The two carry chains run side by side, which makes this
// form about twice as fast as the portable loop. Steps alternate the register
// that receives hi, so no move is needed between them.
#define LUMAREST_ROW_STEP(offset, previousHi, nextHi)                                                                  \
    "mulx " offset "(%[bEnd],%[idx],8), %[lo], %[" nextHi "]\n\t"                                                      \
    "movq " offset "(%[inEnd],%[idx],8), %[acc]\n\t"                                                                   \
    "adcx %[lo], %[acc]\n\t"                                                                                           \
    "adox %[" previousHi "], %[acc]\n\t"                                                                               \
    "movq %[acc], " offset "(%[outEnd],%[idx],8)\n\t"

// Counters move with lea and jrcxz only, since both leave the flags (and so
// the carry chains) untouched. jrcxz reaches just 127 bytes, hence the hops
// around the unrolled loop.
inline Limb mulAddRowAdx(Limb* out, const Limb* in, const Limb* b, Limb factor, std::size_t n) {
    constexpr std::size_t unrolled = 8;
    Limb carry;
    Limb other;
    Limb lo;
    Limb acc;
    long idx = -static_cast<long>(n);
    Limb singles = n % unrolled;
    const Limb blocks = n / unrolled;
    const Limb* const inEnd = in + n;
    const Limb* const bEnd = b + n;
    Limb* const outEnd = out + n;
    // clang-format off
    __asm__(
        "xorl %%eax, %%eax\n\t"          // rax = 0, CF = OF = 0
        "xorl %k[carry], %k[carry]\n\t"  // the previous hi lives in carry between blocks
        "jrcxz 3f\n\t"
        "1:\n\t"
        LUMAREST_ROW_STEP("", "carry", "other")
        "movq %[other], %[carry]\n\t"
        "leaq 1(%[idx]), %[idx]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 3f\n\t"
        "jmp 1b\n\t"
        "3:\n\t"
        "movq %[blocks], %%rcx\n\t"
        "jrcxz 5f\n\t"
        "jmp 4f\n\t"
        "5:\n\t"
        "jmp 6f\n\t"
        "4:\n\t"
        LUMAREST_ROW_STEP("", "carry", "other")
        LUMAREST_ROW_STEP("8", "other", "carry")
        LUMAREST_ROW_STEP("16", "carry", "other")
        LUMAREST_ROW_STEP("24", "other", "carry")
        LUMAREST_ROW_STEP("32", "carry", "other")
        LUMAREST_ROW_STEP("40", "other", "carry")
        LUMAREST_ROW_STEP("48", "carry", "other")
        LUMAREST_ROW_STEP("56", "other", "carry")
        "leaq 8(%[idx]), %[idx]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 6f\n\t"
        "jmp 4b\n\t"
        "6:\n\t"
        "adcx %%rax, %[carry]\n\t"
        "adox %%rax, %[carry]\n\t"
        : [carry] "=&r"(carry), [other] "=&r"(other), [lo] "=&r"(lo), [acc] "=&r"(acc), [idx] "+r"(idx),
          "+c"(singles)
        : [bEnd] "r"(bEnd), [inEnd] "r"(inEnd), [outEnd] "r"(outEnd), "d"(factor), [blocks] "rm"(blocks)
        : "rax", "cc", "memory");
    // clang-format on
    return carry;
}

#undef LUMAREST_ROW_STEP
#endif

// True when this processor runs mulAddRowAdx.
bool hasFastMulAddRow();

// The fastest row form this processor has.
Limb mulAddRow(Limb* out, const Limb* in, const Limb* b, Limb factor, std::size_t n);

} // namespace lumarest::limbs
