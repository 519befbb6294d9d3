#include "VNC/LimbArithmetic.hpp"

#ifdef LUMAREST_LIMB_ROW_ADX
#include <cpuid.h>
#endif

namespace lumarest::limbs {

bool hasFastMulAddRow() {
#ifdef LUMAREST_LIMB_ROW_ADX
    // CPUID leaf 7: EBX bit 8 is BMI2, bit 19 is ADX (asked directly, as not
    // every compiler knows "adx" as a feature name).
    static const bool fast = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
        return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
    }();
    return fast;
#else
    return false;
#endif
}

Limb mulAddRow(Limb* out, const Limb* in, const Limb* b, Limb factor, std::size_t n) {
#ifdef LUMAREST_LIMB_ROW_ADX
    if (hasFastMulAddRow()) {
        return mulAddRowAdx(out, in, b, factor, n);
    }
#endif
    return mulAddRowPortable(out, in, b, factor, n);
}

} // namespace lumarest::limbs
