#include "VNC/ZlibStreamInflater.hpp"

#include "VNC/RFBError.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>

namespace lumarest {

namespace {

constexpr std::size_t kFirstOutputBytes = 65536;
// Both libraries count available input and output in 32 bits; longer pieces are fed in parts.
constexpr std::size_t kMaxBytesPerCall = std::numeric_limits<std::uint32_t>::max();

constexpr int kWindowBits = 15;
constexpr unsigned kDeflateMethod = 8;
constexpr std::uint8_t kPresetDictionaryFlag = 0x20;
constexpr std::size_t kDictionaryIdBytes = 4;

constexpr const char* kInitFailedPrefix = "inflateInit failed with code ";
constexpr const char* kNotInitialized = "Inflater not initialized";
constexpr const char* kInflateFailedPrefix = "zlib inflate failed with code ";

std::string limitText(std::int64_t cap) {
    return "Decompressed output exceeded limit (" + std::to_string(cap) + " bytes)";
}

RFBError inflateFailed(int code) { return RFBError::decompressionFailed(kInflateFailedPrefix + std::to_string(code)); }

// ISA-L's dispatcher picks an AVX2 kernel that also uses BMI1 and BMI2
// without checking for them, and without SSE4.2 it is no faster than zlib.
bool processorSuitsIsal() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

ZlibStreamInflater::Backend chooseBackend(ZlibStreamInflater::Backend asked) {
    if (asked != ZlibStreamInflater::Backend::automatic) {
        return asked;
    }
    if (const char* named = std::getenv("LUMAREST_INFLATER"); named != nullptr && std::string_view(named) == "zlib") {
        return ZlibStreamInflater::Backend::zlib;
    }
    static const bool suits = processorSuitsIsal();
    return suits ? ZlibStreamInflater::Backend::isal : ZlibStreamInflater::Backend::zlib;
}

} // namespace

ZlibStreamInflater::ZlibStreamInflater(Backend backend) : backend_(chooseBackend(backend)) {
    // Raw inflate: the two-byte header is checked here, as zlib would, and the
    // check value is never computed (an RFB stream never ends, so it would
    // never be compared). Same output, without the checksum pass.
    if (backend_ == Backend::isal) {
        isal_ = std::make_unique_for_overwrite<inflate_state>();
        isal_inflate_init(isal_.get());
        isal_->crc_flag = ISAL_DEFLATE;
        isal_->hist_bits = 0; // the full 32 KiB window
        isInitialized_ = true;
        return;
    }
    const int code = inflateInit2(&stream_, -kWindowBits);
    if (code != Z_OK) {
        throw RFBError::decompressionFailed(kInitFailedPrefix + std::to_string(code));
    }
    isInitialized_ = true;
}

ZlibStreamInflater::~ZlibStreamInflater() {
    if (isInitialized_ && backend_ == Backend::zlib) {
        inflateEnd(&stream_);
    }
}

// Takes the stream's header bytes from the front of a piece, failing as zlib
// does on a bad header (-3) and on a preset dictionary (2, after its id).
ByteView ZlibStreamInflater::consumeHeader(ByteView input) {
    while (headerBytesSeen_ < 2 && !input.empty()) {
        header_[headerBytesSeen_++] = input.front();
        input = input.subspan(1);
        if (headerBytesSeen_ < 2) {
            continue;
        }
        const unsigned cmf = header_[0];
        const unsigned flg = header_[1];
        if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != kDeflateMethod || (cmf >> 4) + 8 > kWindowBits) {
            failure_ = Z_DATA_ERROR;
            throw inflateFailed(failure_);
        }
        dictionaryIdLeft_ = (flg & kPresetDictionaryFlag) ? kDictionaryIdBytes : 0;
    }
    if (dictionaryIdLeft_ > 0) {
        const std::size_t taken = std::min(dictionaryIdLeft_, input.size());
        dictionaryIdLeft_ -= taken;
        input = input.subspan(taken);
        if (dictionaryIdLeft_ == 0) {
            failure_ = Z_NEED_DICT;
            throw inflateFailed(failure_);
        }
    }
    return input;
}

// One call of the library, with its result in zlib's terms: Z_OK, Z_STREAM_END,
// Z_BUF_ERROR (no progress possible) or a failure code.
ZlibStreamInflater::Step ZlibStreamInflater::inflateStep(ByteView input, std::uint8_t* output, std::size_t space) {
    // Neither library writes through its input pointer; the casts only satisfy their signatures.
    if (backend_ == Backend::isal) {
        inflate_state& s = *isal_;
        s.next_in = const_cast<std::uint8_t*>(input.data());
        s.avail_in = static_cast<std::uint32_t>(input.size());
        s.next_out = output;
        s.avail_out = static_cast<std::uint32_t>(space);
        const int code = isal_inflate(&s);
        // At the stream's end it hands back the whole bytes it read ahead, which
        // may include bytes of earlier pieces.
        Step step{input.size() - std::min<std::size_t>(s.avail_in, input.size()), space - s.avail_out, Z_OK};
        if (code == ISAL_NEED_DICT) {
            step.code = Z_NEED_DICT; // raw data never asks, but a positive code is still no success
        } else if (code != ISAL_DECOMP_OK) {
            step.code = Z_DATA_ERROR; // its codes name the fault; zlib has one code for them all
        } else if (s.block_state == ISAL_BLOCK_FINISH) {
            step.code = Z_STREAM_END;
        } else if (step.consumed == 0 && step.produced == 0) {
            step.code = Z_BUF_ERROR;
        }
        return step;
    }
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = output;
    stream_.avail_out = static_cast<uInt>(space);
    const int code = ::inflate(&stream_, Z_SYNC_FLUSH);
    return {input.size() - stream_.avail_in, space - stream_.avail_out, code};
}

void ZlibStreamInflater::FreeDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

// Room for more output, up to limit + 1 (one byte past the cap shows that it
// was exceeded). Grown by realloc, which moves large blocks by remapping their
// pages rather than copying them; never value-initialised, since only what the
// library wrote is ever read.
void ZlibStreamInflater::growOutput(std::uint64_t limit) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(2 * outputCapacity_, kFirstOutputBytes), limit + 1));
    auto* grown = static_cast<std::uint8_t*>(std::realloc(output_.get(), wanted));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    static_cast<void>(output_.release());
    output_.reset(grown);
    outputCapacity_ = wanted;
}

Bytes ZlibStreamInflater::decompress(ByteView input, std::int64_t maxOutputBytes) {
    const ByteView output = decompressView(input, maxOutputBytes);
    return Bytes(output.begin(), output.end());
}

ByteView ZlibStreamInflater::decompressView(ByteView input, std::int64_t maxOutputBytes) {
    if (!isInitialized_) {
        throw RFBError::decompressionFailed(kNotInitialized);
    }
    if (input.empty()) {
        return {};
    }
    if (failure_ != Z_OK) {
        throw inflateFailed(failure_);
    }
    input = consumeHeader(input);
    if (input.empty()) {
        return {};
    }

    const std::uint64_t limit = maxOutputBytes < 0 ? 0 : static_cast<std::uint64_t>(maxOutputBytes);
    std::size_t used = 0;
    for (;;) {
        if (used == outputCapacity_) {
            growOutput(limit);
        }
        const std::size_t space = static_cast<std::size_t>(
            std::min<std::uint64_t>({outputCapacity_ - used, limit + 1 - used, kMaxBytesPerCall}));
        const Step step =
            inflateStep(input.first(std::min(input.size(), kMaxBytesPerCall)), output_.get() + used, space);
        input = input.subspan(step.consumed);
        used += step.produced;

        if (used > limit) {
            throw RFBError::decompressionFailed(limitText(maxOutputBytes));
        }
        if (step.code == Z_STREAM_END || step.code == Z_BUF_ERROR) {
            break;
        }
        if (step.code != Z_OK) {
            failure_ = step.code;
            throw inflateFailed(failure_);
        }
        // With room left and no input, zlib holds nothing back; ISA-L may still
        // hold output it decoded ahead, so it is asked again until a call yields nothing.
        if (input.empty() && step.produced < space && backend_ == Backend::zlib) {
            break;
        }
    }
    return ByteView(output_.get(), used);
}

} // namespace lumarest
