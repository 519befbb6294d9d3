#include "Transport/NWByteTransport.hpp"

#include "Transport/GracefulClose.hpp"

// GCC's ThreadSanitizer build warns that it does not model Asio's
// atomic_thread_fence (-Wtsan); that is Asio's affair, not an error of ours.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <asio.hpp>
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumarest {

namespace {

// Over TLS the I/O thread keeps one read outstanding while fewer bytes than
// this are buffered, so decryption overlaps with the receiving thread's work.
constexpr std::size_t tlsReadAheadBytes = 262144;
// What OpenSSL asks of the socket at once over TLS.
constexpr std::size_t tlsSocketReadBytes = 65536;
// Small queued writes are joined into one write of at most this size.
constexpr std::size_t maxJoinedWriteBytes = 65536;
constexpr const char* ioThreadName = "app.lumarest.tr";

std::string endpointText(const NWTransportConfiguration& c) {
    return (c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);
}

void setIntOption(int fd, int level, int name, int value, asio::error_code& ec) {
    if (!ec && ::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        ec = asio::error_code(errno, asio::system_category());
    }
}

// What a read that delivered no bytes means.
TransportError endOfReading(const asio::error_code& ec) {
    return !ec || ec == asio::error::eof ? TransportError::connectionClosed()
                                         : TransportError::connectionFailed(ec.message());
}

// OpenSSL's words for a failed call, as "reason (library)".
std::string tlsErrorText(int sslError) {
    if (sslError == SSL_ERROR_SYSCALL) {
        return errno != 0 ? asio::error_code(errno, asio::system_category()).message()
                          : std::string("the peer ended the connection");
    }
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        return "TLS error " + std::to_string(sslError);
    }
    const char* reason = ERR_reason_error_string(code);
    const char* library = ERR_lib_error_string(code);
    return std::string(reason ? reason : "unknown reason") + " (" + (library ? library : "unknown library") + ")";
}

// The bytes received and not yet handed out. Reads land straight in the free
// tail, and dropping the front only moves where the buffer starts: bytes are
// copied once into the buffer (by recv or by OpenSSL) and once out of it. What
// is still buffered moves back to the storage's beginning only when the tail
// is too short for a read. Dropping the front keeps the tail where it is, so
// a read may fill it without holding the lock.
//
// Bytes handed out are copied to the receiver without the lock, under a
// lease: while one is held nothing already in the storage is moved or
// overwritten, and storage given up stays alive until the lease ends. Moving
// the buffered bytes to make room for a read is planned under the lock and
// run without it (see Move).
class ReceiveBuffer {
public:
    // What one read needs, and what storage returns to.
    static constexpr std::size_t keptCapacity = 2 * NWByteTransport::maxReceiveChunkBytes;
    // Storage grows past this only for receives of about a megabyte or more;
    // below it, giving storage back would cost more than keeping it.
    static constexpr std::size_t largeCapacity = 4 * keptCapacity;

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return storage_.get() + start_; }
    void clear() { dropFront(size_); }
    void dropFront(std::size_t n) {
        start_ += n;
        size_ -= n;
    }
    // Moves the buffered bytes to the beginning of the present storage or of
    // new storage. The bytes must stay unchanged and unread until moved().
    struct Move {
        std::shared_ptr<std::uint8_t[]> storage; // null: new storage of `capacity`
        std::size_t capacity = 0;
        const std::uint8_t* from = nullptr;
        std::size_t count = 0;

        void run() {
            if (!storage) {
                storage.reset(new std::uint8_t[capacity]);
            }
            if (count > 0) {
                std::memmove(storage.get(), from, count);
            }
        }
    };

    // The move that makes room for n bytes after the buffered ones, if one is
    // needed; large storage holding little also moves to small storage.
    std::optional<Move> roomFor(std::size_t n) {
        if (size_ == 0 && leases_ == 0) {
            start_ = 0;
        }
        const bool large = capacity_ > largeCapacity && size_ <= NWByteTransport::maxReceiveChunkBytes;
        if (!large && start_ + size_ + n <= capacity_) {
            return std::nullopt;
        }
        // Moving back at most half the storage keeps the moves rarer than the bytes read.
        if (large || 2 * (size_ + n) > capacity_ || leases_ > 0) {
            return Move{nullptr, std::max(keptCapacity, 2 * (size_ + n)), data(), size_};
        }
        return Move{storage_, capacity_, data(), size_};
    }
    // Takes the moved bytes in; answers the storage given up, for freeing without the lock.
    std::shared_ptr<std::uint8_t[]> moved(Move move) {
        capacity_ = move.capacity;
        start_ = 0;
        return std::exchange(storage_, std::move(move.storage));
    }
    // Room for a read after the buffered ones, once roomFor() has nothing to move.
    std::uint8_t* tail() { return storage_.get() + start_ + size_; }
    // Takes n bytes written at the tail.
    void grow(std::size_t n) { size_ += n; }
    // Gives large storage back when nothing is buffered and no read is filling
    // the tail; answers it, for freeing without the lock.
    std::shared_ptr<std::uint8_t[]> giveBack() {
        if (capacity_ <= largeCapacity || size_ > 0) {
            return nullptr;
        }
        capacity_ = 0;
        start_ = 0;
        return std::exchange(storage_, nullptr);
    }

    // Keeps the storage's present bytes in place until release().
    std::shared_ptr<const std::uint8_t[]> lease() {
        ++leases_;
        return storage_;
    }
    void release() { --leases_; }

private:
    std::shared_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    int leases_ = 0;
};

struct SSLContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

} // namespace

// One TCP (or TLS) connection with its own I/O thread. Caller threads touch
// only the state under mutex_; the socket, the TLS stream and the scratch
// buffer belong to the I/O thread. Nothing is posted once cancelled_ is set,
// so cancel() can join the thread.
//
// A post from a caller's thread can fail (out of memory): it then fails the
// connection as an exception on the I/O thread does, and the step it was to
// start is not marked as started.
class NWByteTransport::Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(const NWTransportConfiguration& configuration)
        : configuration_(configuration), guard_(asio::make_work_guard(io_)), resolver_(io_), socket_(io_),
          closeTimer_(io_) {}

    ~Connection() {
        // Only reached after cancel(): the thread has been joined or is this one, detached.
        if (thread_.joinable()) {
            thread_.detach();
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the thread and the opening (nothing once cancelled).
    void open() {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        // Should the post fail, connect() cancels: the thread ends without having opened anything.
        thread_ = std::thread([self = shared_from_this()] { self->runIO(); });
        asio::post(io_, [self = shared_from_this()] { self->startOpening(); });
    }

    void awaitReady(Duration timeout) {
        const auto deadline = deadlineAfter(timeout);
        std::unique_lock lock(mutex_);
        const bool decided =
            waitUntil(lock, deadline, [&] { return cancelled_ || ready_ || openFailure_.has_value(); });
        if (openFailure_) {
            throw *openFailure_;
        }
        if (cancelled_) {
            throw TransportError::cancelled();
        }
        if (!decided) {
            throw TransportError::timeout();
        }
    }

    // Ends the connection at once: waiting operations fail, the socket is
    // closed on the I/O thread as it ends, and the thread is joined (detached
    // while a host-name lookup holds it). Neither posts nor allocates.
    void cancel() noexcept {
        bool stopIO = false;
        std::deque<WriteEntry> unsent; // freed after the lock: it may be large
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            readBuffer_.clear();
            bufferOffset_ = 0;
            failWaitingSends(std::nullopt);
            unsent.swap(writeQueue_);
            // A lookup cannot be interrupted: its thread ends once it returns.
            stopIO = !resolving_;
        }
        changed_.notify_all();
        guard_.reset();
        if (stopIO) {
            io_.stop();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            try {
                if (stopIO) {
                    thread_.join();
                } else {
                    thread_.detach(); // it holds this connection until the lookup returns
                }
            } catch (const std::system_error&) {
                // Not joinable after all: nothing to wait for.
            }
        }
    }

    // Ends the connection gracefully: no more sends are taken and waiting
    // receives fail at once, but the bytes already taken still go out, the
    // peer sees the end after them and gets the time to take them in (see
    // GracefulClose), all within its bound; then as cancel().
    void close() noexcept {
        const auto started = ContinuousClock::now();
        bool graceful = false;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || closing_) {
                return;
            }
            closing_ = true;
            // From now on only the I/O thread reads, and drops what it reads.
            directFD_ = -1;
            readBuffer_.clear();
            bufferOffset_ = 0;
            graceful = ready_ && !stopped() && thread_.joinable() && thread_.get_id() != std::this_thread::get_id() &&
                       post([self = shared_from_this(), started] { self->beginClosing(started); });
        }
        changed_.notify_all();
        if (graceful) {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, started + GracefulClose::bound, [&] { return closeSettled_ || stopped(); });
        }
        cancel();
    }

    void send(ByteView data) {
        // Copied before taking the lock: a large send must not hold up sendImmediately.
        WriteEntry entry{Bytes(data.begin(), data.end()), std::make_shared<SendWaiter>(), false};
        const auto waiter = entry.waiter;
        std::unique_lock lock(mutex_);
        if (cancelled_ || closing_) {
            throw TransportError::connectionClosed();
        }
        if (ioFailure_) {
            throw *ioFailure_;
        }
        enqueue(std::move(entry));
        changed_.wait(lock, [&] { return waiter->done; });
        if (waiter->failure) {
            throw *waiter->failure;
        }
        if (waiter->closed) {
            throw TransportError::connectionClosed();
        }
    }

    void sendImmediately(Bytes data, bool replaceable) {
        WriteEntry entry{std::move(data), nullptr, replaceable};
        std::lock_guard lock(mutex_);
        if (cancelled_ || closing_ || ioFailure_) {
            return;
        }
        // The last queued bytes, not yet being written, give way to newer ones.
        if (replaceable && !writeQueue_.empty() && writeQueue_.back().replaceable) {
            std::swap(writeQueue_.back(), entry); // the old bytes are freed after the lock
            return;
        }
        enqueue(std::move(entry));
    }

    Bytes receiveExact(std::size_t count, OptionalDuration timeout) {
        std::unique_lock lock(mutex_);
        awaitBuffered(lock, count, timeout);
        return handOut(lock, count, [count](const std::uint8_t* bytes) { return Bytes(bytes, bytes + count); });
    }

    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) {
        std::unique_lock lock(mutex_);
        if (into.empty()) {
            return 0;
        }
        awaitBuffered(lock, 1, timeout);
        const std::size_t n = std::min(into.size(), buffered());
        handOut(lock, n, [&](const std::uint8_t* bytes) { std::memcpy(into.data(), bytes, n); });
        return n;
    }

private:
    struct SendWaiter {
        bool done = false;
        bool closed = false; // the connection was closed first (no failure is made: that would allocate)
        std::optional<TransportError> failure;
    };
    struct WriteEntry {
        Bytes data;
        std::shared_ptr<SendWaiter> waiter; // null for immediate sends
        bool replaceable = false;           // newer replaceable bytes may take its place while queued
    };

    void runIO() {
        ::pthread_setname_np(::pthread_self(), ioThreadName);
        // OpenSSL writes to the descriptor with write(): a closed peer must not raise SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            try {
                io_.run();
                break;
            } catch (const std::exception& e) {
                failFromIO(e.what());
            } catch (...) {
                failFromIO("unknown error");
            }
        }
        // Stopped by cancel(), or out of work after it: the socket goes, and
        // the handlers its closing completes run (each finds the connection
        // stopped), so that none is left holding this connection.
        teardown();
        io_.restart();
        for (;;) {
            try {
                io_.poll();
                return;
            } catch (...) {
                // A handler that failed on its way out: the rest still run.
            }
        }
    }

    // --- caller side, under mutex_ ---

    // A condition wait until the deadline, or without limit when there is none.
    template <class Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock, const Deadline& deadline, Predicate settled) {
        if (!deadline) {
            changed_.wait(lock, settled);
            return true;
        }
        return changed_.wait_until(lock, *deadline, settled);
    }

    // Posts a handler to the I/O thread; a post that fails fails the
    // connection and answers false. Under mutex_.
    template <class Handler> bool post(Handler handler) noexcept {
        try {
            asio::post(io_, std::move(handler));
            return true;
        } catch (const std::exception& e) {
            try {
                if (!stopped()) {
                    recordFailure(TransportError::connectionFailed(e.what()));
                }
            } catch (...) {
                // Not even the failure could be recorded: the caller undoes its step.
            }
            changed_.notify_all();
            return false;
        }
    }

    void enqueue(WriteEntry entry) {
        writeQueue_.push_back(std::move(entry));
        if (ready_ && !writing_) {
            if (!post([self = shared_from_this()] { self->writeNext(); })) {
                if (!stopped()) {
                    // The connection could not even be failed: these bytes are not taken.
                    writeQueue_.pop_back();
                    throw std::bad_alloc();
                }
                return;
            }
            writing_ = true;
        }
    }

    // Ends the waiting sends with the failure, or as closed without one.
    void failWaitingSends(const std::optional<TransportError>& failure) {
        for (auto* entries : {&inFlight_, &writeQueue_}) {
            for (auto& entry : *entries) {
                if (entry.waiter && !entry.waiter->done) {
                    entry.waiter->done = true;
                    if (failure) {
                        entry.waiter->failure = failure;
                    } else {
                        entry.waiter->closed = true;
                    }
                }
            }
        }
    }

    // Ends the connection's I/O with the failure: waiting and later operations
    // fail with it. Under mutex_, not yet stopped(). The socket stays until
    // the I/O thread closes it; bytes already buffered stay for a receive they
    // satisfy.
    void recordFailure(const TransportError& failure) {
        std::optional<TransportError> open;
        if (!ready_ && !openFailure_) {
            open = failure;
        }
        std::optional<TransportError> read = failure;
        failWaitingSends(failure);
        ioFailure_ = failure;
        if (open) {
            openFailure_ = std::move(open);
        }
        readFailure_ = std::move(read);
        readOutstanding_ = false;
    }

    std::size_t buffered() const { return readBuffer_.size() - bufferOffset_; }

    // Room for one read at the buffer's tail, for the one reader there is (the
    // I/O thread's read, or a receive reading on its own thread). Should the
    // buffered bytes have to move first, they move without the lock, so that
    // sends do not wait for a large copy; receives wait for it in awaitBuffered().
    // Null when the connection stopped meanwhile.
    std::uint8_t* reserveReadRoom(std::unique_lock<std::mutex>& lock) {
        if (auto move = readBuffer_.roomFor(maxReceiveChunkBytes)) {
            bufferMoving_ = true;
            lock.unlock();
            const auto settle = [&] {
                lock.lock();
                bufferMoving_ = false;
                changed_.notify_all();
            };
            try {
                move->run();
            } catch (...) {
                settle();
                throw;
            }
            settle();
            if (auto givenUp = readBuffer_.moved(std::move(*move)); givenUp.use_count() == 1) {
                // Freeing large storage can take long (unmapping): not under the lock.
                lock.unlock();
                givenUp.reset();
                lock.lock();
            }
        }
        return stopped() ? nullptr : readBuffer_.tail();
    }

    // Hands the next count buffered bytes to `copy`, which runs without the
    // lock so that other threads' sends do not wait for a large copy. Called
    // right after awaitBuffered(), under the same hold of the lock.
    template <class Copy>
    std::invoke_result_t<Copy&, const std::uint8_t*> handOut(std::unique_lock<std::mutex>& lock, std::size_t count,
                                                             Copy copy) {
        const std::uint8_t* bytes = readBuffer_.data() + bufferOffset_;
        // Storage is freed, like the bytes copied, without the lock.
        struct Release {
            std::unique_lock<std::mutex>& lock;
            ReceiveBuffer& buffer;
            std::shared_ptr<const std::uint8_t[]> leased;
            std::shared_ptr<std::uint8_t[]> givenBack;
            ~Release() {
                leased.reset();
                givenBack.reset();
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                buffer.release();
            }
        } release{lock, readBuffer_, readBuffer_.lease(), nullptr};
        release.givenBack = consume(count);
        lock.unlock();
        return copy(bytes);
    }

    // Waits until count bytes are buffered; each wait for a chunk is bounded by the timeout.
    void awaitBuffered(std::unique_lock<std::mutex>& lock, std::size_t count, OptionalDuration timeout) {
        // While wanted_ is set, the I/O thread asks for the next chunk itself
        // and wakes this thread only once count bytes are there.
        struct Wanting {
            std::size_t& wanted;
            ~Wanting() { wanted = 0; }
        } wanting{wanted_};
        wanted_ = count;
        while (true) {
            // The buffered bytes are looked at only once a move of them has
            // ended: a close() during the move empties the buffer.
            changed_.wait(lock, [&] { return !bufferMoving_; });
            if (cancelled_ || closing_) {
                throw TransportError::connectionClosed();
            }
            if (buffered() >= count) {
                return;
            }
            if (readFailure_) {
                throw *readFailure_;
            }
            if (!readOutstanding_ && readNow(lock)) {
                continue;
            }
            if (!readOutstanding_) {
                // Before the connection is ready, finishOpening() starts the read.
                if (ready_ && !post([self = shared_from_this()] { self->readChunk(); })) {
                    if (!stopped()) {
                        throw std::bad_alloc();
                    }
                    continue; // the failure is the answer
                }
                readOutstanding_ = true;
            }
            const auto settled = [&] { return cancelled_ || closing_ || readFailure_ || buffered() >= count; };
            // Each chunk has the whole timeout: a chunk that came during the wait starts it again.
            auto arrived = chunksArrived_;
            auto deadline = deadlineAfter(timeout);
            while (!waitUntil(lock, deadline, settled)) {
                if (chunksArrived_ == arrived) {
                    throw TransportError::timeout();
                }
                arrived = chunksArrived_;
                deadline = deadlineAfter(timeout, lastChunkAt_);
            }
        }
    }

    // Without TLS, bytes already in the socket are read on the calling thread,
    // which spares a hand-over to the I/O thread and back for each chunk.
    // True when that read ended the wait's step (bytes, end or error).
    bool readNow(std::unique_lock<std::mutex>& lock) {
        if (directFD_ < 0) {
            return false;
        }
        std::uint8_t* into = reserveReadRoom(lock);
        if (into == nullptr || directFD_ < 0) {
            return true; // stopped meanwhile: the wait's next step says how
        }
        // Without the lock: writing to fresh pages of the buffer can take long.
        // teardown() waits for this read before it closes the descriptor.
        const int fd = directFD_;
        directReading_ = true;
        lock.unlock();
        const auto n = ::recv(fd, into, maxReceiveChunkBytes, MSG_DONTWAIT);
        const int error = errno;
        lock.lock();
        directReading_ = false;
        changed_.notify_all();
        if (stopped()) {
            return true;
        }
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            return false;
        }
        chunkRead(n > 0 ? static_cast<std::size_t>(n) : 0,
                  n > 0 ? std::nullopt
                        : std::optional(endOfReading(n < 0 ? asio::error_code(error, asio::system_category())
                                                           : asio::error_code())));
        return true;
    }

    // Answers large storage given back once the buffer is empty.
    std::shared_ptr<std::uint8_t[]> consume(std::size_t count) {
        std::shared_ptr<std::uint8_t[]> givenBack;
        bufferOffset_ += count;
        if (bufferOffset_ == readBuffer_.size()) {
            readBuffer_.dropFront(bufferOffset_); // not clear(): a read may be filling the tail
            bufferOffset_ = 0;
            if (!readOutstanding_) {
                givenBack = readBuffer_.giveBack();
            }
        }
        // The bytes are taken already: a read-ahead that cannot start fails the
        // connection (or is tried again by the next receive), never this receive.
        if (configuration_.useTLS && ready_ && !readOutstanding_ && !readFailure_ && buffered() < tlsReadAheadBytes &&
            post([self = shared_from_this()] { self->readChunk(); })) {
            readOutstanding_ = true;
        }
        return givenBack;
    }

    // --- I/O thread ---

    // Whether the connection's I/O has ended (closed, or failed inside the I/O thread).
    bool stopped() const { return cancelled_ || ioFailure_; }
    bool isStopped() {
        std::lock_guard lock(mutex_);
        return stopped();
    }

    // A handler that throws leaves its step half done (a read or a write still
    // marked outstanding): the connection cannot go on. Waiting and later
    // operations fail with the exception's text, and the socket is closed.
    void failFromIO(const char* what) noexcept {
        try {
            const auto failure = TransportError::connectionFailed(what);
            std::deque<WriteEntry> unsent;
            std::deque<WriteEntry> unfinished; // freed once the socket is closed
            {
                std::lock_guard lock(mutex_);
                if (stopped()) {
                    return;
                }
                recordFailure(failure);
                unsent.swap(writeQueue_);
                unfinished.swap(inFlight_);
                writing_ = false;
            }
            changed_.notify_all();
            teardown();
        } catch (...) {
            // Not even the failure could be recorded (out of memory): the next one may be.
        }
    }

    void startOpening() {
        if (isStopped()) {
            return;
        }
        asio::error_code ec;
        const auto address = asio::ip::make_address(configuration_.host, ec);
        if (!ec) {
            connectTo(asio::ip::tcp::resolver::results_type::create(
                asio::ip::tcp::endpoint(address, configuration_.port), configuration_.host,
                std::to_string(configuration_.port)));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            resolving_ = true;
        }
        resolver_.async_resolve(
            configuration_.host, std::to_string(configuration_.port), asio::ip::tcp::resolver::numeric_service,
            [self = shared_from_this()](const asio::error_code& error, auto results) {
                {
                    std::lock_guard lock(self->mutex_);
                    self->resolving_ = false;
                }
                if (self->isStopped()) {
                    return;
                }
                if (error) {
                    self->finishOpening(TransportError::connectionFailed(
                        "Cannot resolve host name \"" + self->configuration_.host + "\": " + error.message()));
                    return;
                }
                self->connectTo(results);
            });
    }

    void connectTo(const asio::ip::tcp::resolver::results_type& endpoints) {
        asio::async_connect(
            socket_, endpoints,
            [self = shared_from_this()](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                if (self->isStopped()) {
                    return;
                }
                if (error) {
                    self->finishOpening(TransportError::connectionFailed(
                        "Cannot connect to " + endpointText(self->configuration_) + ": " + error.message()));
                    return;
                }
                self->configureSocket();
            });
    }

    void configureSocket() {
        asio::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(configuration_.enableTCPNoDelay), ec);
        const int fd = socket_.native_handle();
        setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, ec);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdleSeconds, ec);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveIntervalSeconds, ec);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbeCount, ec);
        if (ec) {
            finishOpening(TransportError::connectionFailed("Cannot set the socket options: " + ec.message()));
            return;
        }
        if (!configuration_.useTLS) {
            finishOpening(std::nullopt);
            return;
        }
        if (auto failure = prepareTLS()) {
            finishOpening(std::move(failure));
            return;
        }
        handshakeStep();
    }

    // Waits until the socket is ready for what OpenSSL asked, then runs the step again.
    template <class Step> void whenReady(int sslError, Step step) {
        socket_.async_wait(sslError == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write
                                                            : asio::socket_base::wait_read,
                           [self = shared_from_this(), step](const asio::error_code& error) {
                               if (!self->isStopped()) {
                                   step(error);
                               }
                           });
    }

    void handshakeStep() {
        ERR_clear_error();
        const int result = SSL_connect(ssl_.get());
        if (result == 1) {
            finishOpening(std::nullopt);
            return;
        }
        const int sslError = SSL_get_error(ssl_.get(), result);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            whenReady(sslError, [this](const asio::error_code& error) {
                if (error) {
                    finishOpening(TransportError::connectionFailed(handshakeFailureText(error.message())));
                } else {
                    handshakeStep();
                }
            });
            return;
        }
        finishOpening(TransportError::connectionFailed(handshakeFailureText(tlsErrorText(sslError))));
    }

    std::optional<TransportError> prepareTLS() {
        const auto failed = [](const std::string& what) {
            return TransportError::connectionFailed(what + ": " + tlsErrorText(SSL_ERROR_SSL));
        };
        ERR_clear_error();
        sslContext_.reset(SSL_CTX_new(TLS_client_method()));
        if (!sslContext_ || SSL_CTX_set_min_proto_version(sslContext_.get(), TLS1_2_VERSION) != 1) {
            return failed("Cannot prepare TLS");
        }
        if (configuration_.allowAppAuthenticatedTLS) {
            SSL_CTX_set_verify(sslContext_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        } else {
            SSL_CTX_set_verify(sslContext_.get(), SSL_VERIFY_PEER, nullptr);
            const auto& file = configuration_.trustedCertificatesFile;
            if ((file ? SSL_CTX_load_verify_file(sslContext_.get(), file->c_str())
                      : SSL_CTX_set_default_verify_paths(sslContext_.get())) != 1) {
                return failed(file ? "Cannot load trusted certificates from \"" + *file + "\""
                                   : std::string("Cannot load the system's trusted certificates"));
            }
        }
        asio::error_code nonBlocking;
        socket_.native_non_blocking(true, nonBlocking);
        ssl_.reset(SSL_new(sslContext_.get()));
        if (!ssl_ || nonBlocking || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
            return failed("Cannot prepare TLS");
        }
        SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Many records per socket read instead of two reads per record.
        SSL_set_default_read_buffer_len(ssl_.get(), tlsSocketReadBytes);
        SSL_set_read_ahead(ssl_.get(), 1);
        SSL* ssl = ssl_.get();
        asio::error_code ec;
        asio::ip::make_address(configuration_.host, ec);
        const bool literal = !ec;
        int ok = 1;
        if (!literal) {
            ok = SSL_set_tlsext_host_name(ssl, configuration_.host.c_str());
        }
        if (ok == 1 && !configuration_.allowAppAuthenticatedTLS) {
            ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), configuration_.host.c_str())
                         : SSL_set1_host(ssl, configuration_.host.c_str());
        }
        if (ok != 1) {
            return TransportError::connectionFailed("Cannot prepare TLS for host \"" + configuration_.host + "\"");
        }
        return std::nullopt;
    }

    std::string handshakeFailureText(const std::string& reason) {
        std::string text = "TLS handshake with " + endpointText(configuration_) + " failed: " + reason;
        const long verification = SSL_get_verify_result(ssl_.get());
        if (verification != X509_V_OK) {
            text += " (";
            text += X509_verify_cert_error_string(verification);
            text += ")";
        }
        return text;
    }

    void finishOpening(std::optional<TransportError> failure) {
        bool startWriting = false;
        bool startReading = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped()) {
                return;
            }
            if (failure) {
                openFailure_ = std::move(failure);
            } else {
                ready_ = true;
                directFD_ = configuration_.useTLS ? -1 : socket_.native_handle();
                startWriting = !writeQueue_.empty() && !writing_;
                writing_ = writing_ || startWriting;
                startReading = readOutstanding_;
            }
        }
        changed_.notify_all();
        if (startWriting) {
            writeNext();
        }
        if (startReading) {
            readChunk();
        }
    }

    void writeNext() {
        asio::const_buffer buffer;
        {
            std::lock_guard lock(mutex_);
            if (stopped() || writeQueue_.empty()) {
                writing_ = false;
                return;
            }
            std::size_t total = 0;
            do {
                total += writeQueue_.front().data.size();
                inFlight_.push_back(std::move(writeQueue_.front()));
                writeQueue_.pop_front();
            } while (!writeQueue_.empty() && total + writeQueue_.front().data.size() <= maxJoinedWriteBytes);
            if (inFlight_.size() == 1) {
                buffer = asio::buffer(inFlight_.front().data);
            } else {
                joined_.clear();
                for (const auto& entry : inFlight_) {
                    joined_.insert(joined_.end(), entry.data.begin(), entry.data.end());
                }
                buffer = asio::buffer(joined_);
            }
        }
        if (ssl_) {
            tlsWrite(buffer);
            return;
        }
        asio::async_write(socket_, buffer, [self = shared_from_this()](const asio::error_code& error, std::size_t) {
            self->written(error ? std::optional(error.message()) : std::nullopt);
        });
    }

    void tlsWrite(asio::const_buffer rest) {
        while (rest.size() > 0) {
            ERR_clear_error();
            const int n =
                SSL_write(ssl_.get(), rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), INT32_MAX)));
            if (n > 0) {
                rest += static_cast<std::size_t>(n);
                continue;
            }
            const int sslError = SSL_get_error(ssl_.get(), n);
            if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
                whenReady(sslError, [this, rest](const asio::error_code& error) {
                    if (error) {
                        written(error.message());
                    } else {
                        tlsWrite(rest);
                    }
                });
                return;
            }
            written(tlsErrorText(sslError));
            return;
        }
        written(std::nullopt);
    }

    // The next write is posted, not called: a TLS write that completes at
    // once would otherwise nest one call deeper for every queued write.
    void written(const std::optional<std::string>& failure) {
        std::deque<WriteEntry> done; // freed after the lock: it may be large
        bool shutSending = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped()) {
                return;
            }
            for (auto& entry : inFlight_) {
                if (entry.waiter && !entry.waiter->done) {
                    entry.waiter->done = true;
                    if (failure) {
                        entry.waiter->failure = TransportError::connectionFailed(*failure);
                    }
                }
            }
            sentData_ = sentData_ || !failure;
            done.swap(inFlight_);
            writing_ = !writeQueue_.empty();
            if (writing_) {
                asio::post(io_, [self = shared_from_this()] { self->writeNext(); });
            } else if (closeProgress_) {
                // Everything taken has gone out: the end follows. After a
                // failed write there is nothing left to wait for.
                shutSending = !failure;
                closeSettled_ = failure.has_value();
            }
        }
        changed_.notify_all();
        if (shutSending) {
            shutDownSending();
        }
    }

    // The one outstanding read owns the buffer's tail until its bytes are taken in.
    void readChunk() {
        std::uint8_t* into = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (stopped()) {
                return;
            }
            into = reserveReadRoom(lock);
            if (into == nullptr) {
                return;
            }
        }
        if (ssl_) {
            tlsRead(into);
            return;
        }
        socket_.async_read_some(asio::buffer(into, maxReceiveChunkBytes),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
                                    self->chunkArrived(n, n > 0 ? std::nullopt : std::optional(endOfReading(error)));
                                });
    }

    // Decrypts what has arrived, record after record, up to one chunk.
    void tlsRead(std::uint8_t* into) {
        std::size_t n = 0;
        while (n < maxReceiveChunkBytes) {
            ERR_clear_error();
            const int got = SSL_read(ssl_.get(), into + n, static_cast<int>(maxReceiveChunkBytes - n));
            if (got > 0) {
                n += static_cast<std::size_t>(got);
                continue;
            }
            const int sslError = SSL_get_error(ssl_.get(), got);
            if (n > 0) {
                break; // deliver what came; the next read meets the same state again
            }
            if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
                whenReady(sslError, [this, into](const asio::error_code& error) {
                    if (error) {
                        chunkArrived(0, endOfReading(error));
                    } else {
                        tlsRead(into);
                    }
                });
                return;
            }
            const bool ended = sslError == SSL_ERROR_ZERO_RETURN || (sslError == SSL_ERROR_SYSCALL && errno == 0) ||
                               ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
            chunkArrived(0, ended ? TransportError::connectionClosed()
                                  : TransportError::connectionFailed(tlsErrorText(sslError)));
            return;
        }
        chunkArrived(n, std::nullopt);
    }

    // Takes a chunk read into the buffer's tail (or the stream's end or error)
    // into the buffer; under mutex_. True when a waiting receive still needs
    // more, or TLS reads ahead.
    bool chunkRead(std::size_t n, std::optional<TransportError> end) {
        bool wantsMore = false;
        if (n > 0 && closing_) {
            wantsMore = true; // read only so that the peer may go on to its end: dropped
        } else if (n > 0) {
            if (bufferOffset_ > 0 &&
                (bufferOffset_ == readBuffer_.size() || bufferOffset_ >= compactionThresholdBytes)) {
                readBuffer_.dropFront(bufferOffset_);
                bufferOffset_ = 0;
            }
            readBuffer_.grow(n);
            wantsMore = wanted_ > buffered() || (configuration_.useTLS && buffered() < tlsReadAheadBytes);
        } else {
            readFailure_ = std::move(end);
        }
        ++chunksArrived_;
        lastChunkAt_ = ContinuousClock::now();
        return wantsMore;
    }

    // The next read is posted, not called: a TLS read that completes at once
    // would otherwise nest one call deeper for every chunk.
    void chunkArrived(std::size_t n, std::optional<TransportError> end) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped()) {
                return;
            }
            const bool readOn = chunkRead(n, std::move(end));
            readOutstanding_ = readOn;
            // Reading ahead must not keep a receive waiting that has its bytes.
            wake = !readOn || (wanted_ > 0 && buffered() >= wanted_);
            if (readOn) {
                asio::post(io_, [self = shared_from_this()] { self->readChunk(); });
            }
        }
        if (wake) {
            changed_.notify_all();
        }
    }

    // --- closing, on the I/O thread ---

    void beginClosing(ContinuousClock::time_point started) {
        bool readOn = false;
        bool shutSending = false;
        {
            std::unique_lock lock(mutex_);
            // A receive's read of the socket on its own thread ends first: from
            // now on this thread alone reads.
            changed_.wait(lock, [&] { return !directReading_; });
            if (stopped()) {
                return;
            }
            // A write still under way counts as sent: its bytes are to reach the peer too.
            closeProgress_.emplace(socket_.native_handle(), sentData_ || writing_, started);
            readOn = !readOutstanding_ && !readFailure_;
            readOutstanding_ = readOutstanding_ || readOn;
            shutSending = !writing_;
        }
        if (readOn) {
            readChunk();
        }
        if (shutSending) {
            shutDownSending();
        }
        awaitClosingStep();
    }

    // TLS's close_notify first, then the end of the TCP stream.
    void shutDownSending() {
        if (ssl_) {
            ERR_clear_error();
            const int result = SSL_shutdown(ssl_.get());
            if (result < 0 && SSL_get_error(ssl_.get(), result) == SSL_ERROR_WANT_WRITE) {
                whenReady(SSL_ERROR_WANT_WRITE, [this](const asio::error_code& error) {
                    if (error) {
                        std::lock_guard lock(mutex_);
                        closeSettled_ = true;
                        changed_.notify_all();
                    } else {
                        shutDownSending();
                    }
                });
                return;
            }
        }
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        sendingShut_ = true;
    }

    void awaitClosingStep() {
        closeTimer_.expires_after(GracefulClose::pollInterval);
        closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) {
                self->closingStep();
            }
        });
    }

    void closingStep() {
        bool peerEnded = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped() || closeSettled_) {
                return;
            }
            peerEnded = readFailure_.has_value();
        }
        // The peer's end counts only once ours has been sent.
        const bool settled = sendingShut_ && closeProgress_->settled(peerEnded);
        if (settled) {
            {
                std::lock_guard lock(mutex_);
                closeSettled_ = true;
            }
            changed_.notify_all();
            return;
        }
        awaitClosingStep();
    }

    void teardown() {
        {
            std::unique_lock lock(mutex_);
            directFD_ = -1;
            changed_.wait(lock, [&] { return !directReading_; });
        }
        asio::error_code ignored;
        closeTimer_.cancel();
        resolver_.cancel();
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    const NWTransportConfiguration configuration_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;

    // I/O thread only.
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer closeTimer_; // paces a graceful close's checks
    std::optional<GracefulClose> closeProgress_;
    bool sendingShut_ = false; // the end of our stream is on its way
    std::unique_ptr<SSL_CTX, SSLContextFree> sslContext_;
    std::unique_ptr<SSL, SSLFree> ssl_; // over the socket's descriptor, driven by this thread alone
    Bytes joined_;

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool cancelled_ = false;
    bool closing_ = false;      // close() began: no more sends, receives fail
    bool closeSettled_ = false; // the graceful close has nothing left to wait for
    bool sentData_ = false;     // some of our bytes have gone out
    // An exception out of an I/O handler, which ended the connection's I/O.
    std::optional<TransportError> ioFailure_;
    bool resolving_ = false;
    bool ready_ = false;
    std::optional<TransportError> openFailure_;
    std::deque<WriteEntry> writeQueue_;
    std::deque<WriteEntry> inFlight_; // the I/O thread's current write; its buffers stay put until it completes
    bool writing_ = false;
    ReceiveBuffer readBuffer_;
    bool bufferMoving_ = false; // the reader moves the buffered bytes without the lock
    std::size_t bufferOffset_ = 0;
    bool readOutstanding_ = false;
    // The stream's end or error, kept: no read is asked for after it.
    std::optional<TransportError> readFailure_;
    std::uint64_t chunksArrived_ = 0;
    ContinuousClock::time_point lastChunkAt_;
    int directFD_ = -1;          // the socket while open and without TLS
    bool directReading_ = false; // a receive reads directFD_ without the lock
    std::size_t wanted_ = 0;     // bytes the waiting receive needs buffered; 0 when none waits
};

NWByteTransport::NWByteTransport(NWTransportConfiguration configuration) : configuration_(std::move(configuration)) {}

NWByteTransport::~NWByteTransport() { close(); }

std::shared_ptr<NWByteTransport::Connection> NWByteTransport::currentConnection() {
    std::lock_guard lock(connLock_);
    return isClosed_ ? nullptr : connection_;
}

void NWByteTransport::connect(Duration timeout) {
    {
        std::lock_guard lock(connLock_);
        if (isClosed_) {
            throw TransportError::cancelled();
        }
    }
    if (configuration_.port == 0) {
        throw TransportError::invalidEndpoint("Invalid port 0");
    }
    const auto& host = configuration_.host;
    if (host.empty()) {
        throw TransportError::invalidEndpoint("Empty host name");
    }
    if (host.find('\0') != std::string::npos) {
        throw TransportError::invalidEndpoint("Host name contains a NUL character");
    }
    if (host.size() > maxHostNameBytes) {
        throw TransportError::invalidEndpoint("Host name of " + std::to_string(host.size()) + " bytes is longer than " +
                                              std::to_string(maxHostNameBytes));
    }

    auto connection = std::make_shared<Connection>(configuration_);
    std::shared_ptr<Connection> previous;
    {
        std::lock_guard lock(connLock_);
        if (isClosed_) {
            throw TransportError::cancelled();
        }
        previous = std::exchange(connection_, connection);
    }
    if (previous) {
        previous->cancel();
    }
    // A failed connect discards its connection and leaves the transport ready for another.
    const auto discard = [&] {
        connection->cancel();
        std::lock_guard lock(connLock_);
        if (connection_ == connection) {
            connection_.reset();
        }
    };
    try {
        connection->open();
        connection->awaitReady(timeout);
        // A close() or another connect() that came while this one waited has the last word.
        std::lock_guard lock(connLock_);
        if (connection_ != connection) {
            throw TransportError::cancelled();
        }
    } catch (const TransportError&) {
        discard();
        throw;
    } catch (const std::exception& e) {
        // No thread, or no memory to hand the opening to it.
        discard();
        throw TransportError::connectionFailed("Cannot start the connection: " + std::string(e.what()));
    }
}

void NWByteTransport::send(ByteView data) {
    const auto connection = currentConnection();
    if (!connection) {
        throw TransportError::connectionClosed();
    }
    if (!data.empty()) {
        connection->send(data);
    }
}

Bytes NWByteTransport::receiveExact(std::int64_t count, OptionalDuration timeout) {
    const auto connection = currentConnection();
    if (!connection) {
        throw TransportError::connectionClosed();
    }
    if (count < 1) {
        return {};
    }
    return connection->receiveExact(static_cast<std::size_t>(count), timeout);
}

std::size_t NWByteTransport::receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) {
    const auto connection = currentConnection();
    if (!connection) {
        throw TransportError::connectionClosed();
    }
    return connection->receiveSome(into, timeout);
}

void NWByteTransport::close() noexcept {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connLock_);
        isClosed_ = true;
        connection = std::exchange(connection_, nullptr);
    }
    if (connection) {
        connection->close();
    }
}

void NWByteTransport::sendImmediately(Bytes data, ImmediateSendKind kind) {
    if (data.empty()) {
        return;
    }
    try {
        if (const auto connection = currentConnection()) {
            connection->sendImmediately(std::move(data), kind == ImmediateSendKind::replaceable);
        }
    } catch (const std::exception&) {
        // Fire-and-forget: bytes that cannot even be queued are dropped.
    }
}

} // namespace lumarest
