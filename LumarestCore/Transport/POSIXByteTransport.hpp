#pragma once

#include "Transport/RemoteByteTransport.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <sys/socket.h>

namespace lumarest {

// An accepted TCP socket as a byte transport. It owns the descriptor from
// construction on. Any thread may call; every blocking socket call of one
// connection (send, poll, recv) runs one at a time in the order the calls were
// made. close(), interrupt() and abort() run on the caller's thread: they shut
// the write side, which fails a blocked send, and wake a waiting receive
// through an eventfd it polls beside the socket. The descriptor itself is
// released by whichever thread stops using it last, so no call ever reaches a
// descriptor number that was reused. That thread first lets the bytes already
// sent reach the peer (see GracefulClose: at once when the connection sent
// nothing or was aborted, else at most GracefulClose::bound after the close
// began): a receive's or send's thread when one was under way at the close,
// else the thread of close() -- never the thread of interrupt() or abort(),
// which leave the release to a later close(). A close() that meets an
// interrupt() still inside the transport on another thread waits for it (a
// shutdown and a write) and then releases the socket itself.
class POSIXByteTransport final : public RemoteByteTransport {
public:
    struct PeerName {
        std::string host;    // numeric, IPv4-mapped addresses as plain IPv4; empty when unknown
        std::string address; // "host:port", "[v6]:port"
    };
    // The peer as accept() or getpeername() gave it.
    static PeerName describePeer(const sockaddr_storage& address) noexcept;

    // Throws TransportError (systemCallFailed) when the wake descriptor cannot
    // be made; the socket is then closed. The peer is asked of the socket.
    explicit POSIXByteTransport(int fileDescriptor);
    // Takes both descriptors: the socket and an eventfd made for its wake.
    POSIXByteTransport(int fileDescriptor, int wakeFileDescriptor, PeerName peer) noexcept;
    ~POSIXByteTransport() override;

    POSIXByteTransport(const POSIXByteTransport&) = delete;
    POSIXByteTransport& operator=(const POSIXByteTransport&) = delete;

    // Fails with connectionClosed once closed; the duration is not used.
    void connect(Duration timeout) override;
    void send(ByteView data) override;
    // The timeout bounds each poll of the socket, never less than 100 ms.
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override;
    // Buffered bytes first; otherwise one recv straight into the span, with a
    // poll first only when the socket has nothing yet.
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override;
    void close() noexcept override;
    void interrupt() noexcept override;
    void abort() noexcept override;
    std::string peerAddress() const override { return peer_.address; }

    // The peer's numeric address without the port, as accept() or the socket
    // had it when the transport was made (an IPv4 peer of a dual-stack socket
    // as plain IPv4); empty when unknown. Limits per peer key on this.
    const std::string& peerHost() const noexcept { return peer_.host; }
    // The poll wait for a receive timeout: -1 without one, else its whole
    // milliseconds raised to at least 100 and capped at INT32_MAX.
    static int pollWaitMilliseconds(OptionalDuration timeout) noexcept;

private:
    class IOTurn;
    class FDUse;

    // Marks the connection closed, shuts its write side and wakes a waiting
    // receive; false when that was done before. Otherwise the caller is a
    // user until it leaves, and an interrupter too when interrupting.
    bool beginClosing(bool interrupting) noexcept;
    // Ends a use of the descriptor (wasUser); the last one after the close
    // began lets the peer take what was sent and releases the socket.
    void leave(bool wasUser) noexcept;

    // With the io turn held and fd in use: a request for more than a read
    // chunk beyond the buffered bytes.
    Bytes receiveLarge(int fd, std::size_t wanted, int waitMilliseconds);
    // With the io turn held: waits for the socket and appends what one recv
    // returns to the read buffer; when more than a read chunk of wanted is
    // still missing, reads all of it straight into the result instead.
    std::optional<Bytes> readMore(int waitMilliseconds, Bytes& scratch, std::uint64_t wanted);
    // With the io turn held: the next count buffered bytes.
    Bytes takeBuffered(std::uint64_t count);
    // With the io turn held: forgets the next count buffered bytes.
    void dropBuffered(std::size_t count);

    // fdMutex_ guards the descriptor fields and nothing else.
    std::mutex fdMutex_;
    int fd_;              // -1 once closed
    int ownedFD_;         // the descriptor until it is finally released
    int fdUsers_{0};      // threads between taking fd_ and finishing their socket call
    int interrupters_{0}; // of those, interrupt() and abort() calls; close() waits for them
    std::condition_variable interruptersLeft_;
    ContinuousClock::time_point closedAt_;
    // Readable once the close began; read by users, closed with the socket.
    int wakeFD_;

    std::atomic<bool> sentData_{false}; // some bytes went out: a close waits for the peer to take them
    std::atomic<bool> aborted_{false};  // nothing is owed to the peer: a close does not wait

    // The per-connection serial queue: tickets served in call order.
    std::mutex ioMutex_;
    std::condition_variable ioTurnChanged_;
    std::uint64_t nextTicket_{0};
    std::uint64_t servingTicket_{0};

    PeerName peer_;

    // Touched only by the thread holding the io turn.
    Bytes readBuffer_;
    std::size_t bufferOffset_{0};
};

} // namespace lumarest
