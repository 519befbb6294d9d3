/*
 * Times a TCP connect to host and port without TLS, closes, and turns any thrown failure into an
 * unreachable result carrying its message.
 */
#include "Transport/NetworkProbe.hpp"

#include "Transport/NWByteTransport.hpp"

namespace lumarest {

NetworkProbe::ProbeResult NetworkProbe::probeTCP(const std::string& host, std::uint16_t port, Duration timeout) {
    const auto start = ContinuousClock::now();
    NWByteTransport transport(NWTransportConfiguration{host, port, false, false, true});
    try {
        transport.connect(timeout);
        // Measured before close(), which may wait up to GracefulClose::bound, so that wait never
        // counts as latency.
        const double latencyMs = fractionalMilliseconds(ContinuousClock::now() - start);
        transport.close();
        return {true, latencyMs, std::nullopt};
    } catch (const std::exception& failure) {
        transport.close();
        return {false, std::nullopt, failure.what()};
    }
}

} // namespace lumarest
