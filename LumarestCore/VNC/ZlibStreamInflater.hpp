#pragma once

#include "Support/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <zlib.h>

struct inflate_state;

namespace lumarest {

// One persistent zlib inflate stream: each call inflates the next piece of
// the same stream (window and state carry over). Not safe for simultaneous
// use; the owner serialises calls. Failures throw RFBError::decompressionFailed.
class ZlibStreamInflater {
public:
    // The library that inflates. Both give the same bytes for a valid stream,
    // all of a piece by the end of any flush, and the same failure texts.
    // Where a piece ends inside a block, ISA-L may keep its last few bytes for
    // the next call; it takes some block headers zlib refuses (incomplete code
    // sets) and may refuse a bad one a few bytes earlier. automatic takes
    // ISA-L on x86-64 processors with AVX2, BMI1, BMI2 and SSE4.2 (its fast
    // kernels use them all; without them it is no faster), zlib elsewhere or
    // when LUMAREST_INFLATER=zlib is set.
    enum class Backend { automatic, zlib, isal };

    explicit ZlibStreamInflater(Backend backend = Backend::automatic);
    ~ZlibStreamInflater();
    ZlibStreamInflater(const ZlibStreamInflater&) = delete;
    ZlibStreamInflater& operator=(const ZlibStreamInflater&) = delete;

    // Never automatic: the library chosen at construction.
    Backend backend() const { return backend_; }

    // The output of this piece. Output above maxOutputBytes fails the whole
    // call (nothing is returned); exactly the cap is allowed.
    Bytes decompress(ByteView input, std::int64_t maxOutputBytes);

    // The same, without a copy: the output stays in memory this inflater
    // keeps (as large as its largest output so far, at most the cap + 1 byte)
    // and is valid until its next call.
    ByteView decompressView(ByteView input, std::int64_t maxOutputBytes);

private:
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        int code = Z_OK; // zlib's codes, whichever library ran
    };

    ByteView consumeHeader(ByteView input);
    Step inflateStep(ByteView input, std::uint8_t* output, std::size_t space);
    void growOutput(std::uint64_t limit);

    z_stream stream_{};
    bool isInitialized_ = false;
    Backend backend_ = Backend::zlib;
    std::unique_ptr<inflate_state> isal_; // ~87 KB, only for the ISA-L backend
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t, FreeDeleter> output_; // from malloc: grown by realloc
    std::size_t outputCapacity_ = 0;
    // The stream's two-byte header, read by this class (the library inflates raw data).
    std::uint8_t header_[2] = {0, 0};
    std::size_t headerBytesSeen_ = 0;
    std::size_t dictionaryIdLeft_ = 0;
    // A failed stream fails every later piece alike (ISA-L itself would decode on).
    int failure_ = Z_OK;
};

} // namespace lumarest
