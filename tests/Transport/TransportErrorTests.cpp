/*
 * Checks the text each TransportError factory gives through description() and what(), and that
 * equality tells errors apart by kind and by message. Errors of one kind with the same message
 * compare equal.
 */
#include "Transport/TransportError.hpp"

#include <gtest/gtest.h>

using namespace lumarest;

TEST(TransportError, DescriptionsAndEquality) {
    // An empty detail still keeps the prefix and its trailing space.
    EXPECT_EQ(TransportError::connectionFailed("").description(), "Connection failed: ");
    EXPECT_EQ(TransportError::invalidEndpoint("Invalid port 0").description(), "Invalid endpoint: Invalid port 0");
    EXPECT_EQ(TransportError::tlsConfigurationFailed("x").description(), "TLS setup failed: x");
    EXPECT_EQ(TransportError::connectionClosed().description(), "The remote host closed the connection.");
    EXPECT_EQ(TransportError::timeout().description(), "Connection timed out.");
    EXPECT_EQ(std::string(TransportError::cancelled().what()), "Connection was cancelled.");

    // The messages match, so only the kind can make these two unequal.
    EXPECT_NE(TransportError::connectionFailed("a"), TransportError::tlsConfigurationFailed("a"));
    EXPECT_EQ(TransportError::connectionFailed("a"), TransportError::connectionFailed("a"));
    // Same kind, different message: the message takes part in equality too.
    EXPECT_NE(TransportError::connectionFailed("a"), TransportError::connectionFailed("b"));
    EXPECT_EQ(TransportError::timeout(), TransportError::timeout());
    EXPECT_NE(TransportError::connectionClosed(), TransportError::cancelled());
}
