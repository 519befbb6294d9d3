#include "VNC/LimbArithmetic.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace lumarest::limbs {
namespace {

// The fast row form must agree with the portable one limb for limb, for every
// count around the unrolled block size, in place and shifted down by one.
TEST(LimbArithmeticTests, RowFormsAgree) {
    if (!hasFastMulAddRow()) {
        GTEST_SKIP() << "this processor has no BMI2/ADX, so only the portable row form runs";
    }
#ifdef LUMAREST_LIMB_ROW_ADX
    std::mt19937_64 rng(7);
    const Limb ones = ~Limb{0};
    for (std::size_t n = 1; n <= 35; ++n) {
        for (int pattern = 0; pattern < 3; ++pattern) {
            // Random limbs, then all ones (the largest carries), then zeros
            // under a full factor.
            auto fill = [&](std::vector<Limb>& limbs) {
                for (auto& limb : limbs) {
                    limb = pattern == 0 ? rng() : pattern == 1 ? ones : 0;
                }
            };
            std::vector<Limb> in(n + 1), b(n);
            fill(in);
            fill(b);
            const Limb factor = pattern == 0 ? rng() : ones;
            for (const std::size_t shift : {0U, 1U}) {
                std::vector<Limb> fast = in, portable = in;
                const Limb fastCarry = mulAddRowAdx(fast.data() + 1 - shift, fast.data() + 1, b.data(), factor, n);
                const Limb portableCarry =
                    mulAddRowPortable(portable.data() + 1 - shift, portable.data() + 1, b.data(), factor, n);
                EXPECT_EQ(fast, portable) << "n " << n << " pattern " << pattern << " shift " << shift;
                EXPECT_EQ(fastCarry, portableCarry) << "n " << n << " pattern " << pattern << " shift " << shift;
            }
        }
    }
#endif
}

TEST(LimbArithmeticTests, RowCarriesTheTopLimb) {
    // (2^64 − 1)·(2^64 − 1) + (2^64 − 1) = (2^64 − 1)·2^64: low limb 0, carry 2^64 − 1.
    const Limb ones = ~Limb{0};
    Limb in[1] = {ones};
    const Limb b[1] = {ones};
    EXPECT_EQ(mulAddRow(in, in, b, ones, 1), ones);
    EXPECT_EQ(in[0], 0U);
    EXPECT_EQ(mulAddRow(in, in, b, 0, 0), 0U);
}

} // namespace
} // namespace lumarest::limbs
