#include "VNC/LimbArithmetic.hpp"

namespace lumarest::limbs {

bool hasFastMulAddRow() {
#ifdef LUMAREST_LIMB_ROW_ADX
    static const bool fast = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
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
