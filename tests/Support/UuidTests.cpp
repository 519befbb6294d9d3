/*
 * Checks that a random Uuid prints as version 4 in upper-case canonical text and parses back, that
 * parsing accepts either case, and that every malformed form is rejected.
 */
#include "Support/Uuid.hpp"

#include <gtest/gtest.h>

using namespace lumarest;

TEST(Uuid, RandomIsVersion4InUpperCaseCanonicalText) {
    const Uuid a = Uuid::random();
    const std::string text = a.toString();
    ASSERT_EQ(text.size(), 36u);
    // Position 14 holds the version digit, and position 19 holds the variant, which must be 8, 9,
    // A or B.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    for (std::size_t i : {8u, 13u, 18u, 23u})
        EXPECT_EQ(text[i], '-');
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    // Two random values are expected to differ.
    EXPECT_NE(a, Uuid::random());
    EXPECT_EQ(Uuid::fromString(text), a);
}

TEST(Uuid, ParsesEitherCaseAndRejectsEverythingElse) {
    const auto lower = Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), lower);
    EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");

    // The rejected forms are: empty, no hyphens, one digit short, one digit too many, braces, a
    // wrong separator, a non-hex 'G', and a leading space.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}",
                            "E621E1F8-C36C-495A-93FC+0C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            " 621E1F8-C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::fromString(bad)) << bad;
}
