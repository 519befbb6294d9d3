// Compressed bytes from a server, fed in pieces to one persistent inflater
// with an output cap, on each library. zlib must match a reference decode of
// the whole input exactly, call by call. ISA-L must give the reference's bytes
// for a valid stream, though it may keep a few bytes of a piece that ends
// inside a block until the next piece (it decodes ahead in groups); it fails
// with the same texts, only on faults, and may decode past a block header zlib
// refuses (it takes incomplete code sets).
#include "VNC/RFBError.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <zlib.h>

using namespace lumarest;

namespace {

constexpr std::size_t kMaxHeldBack = 512;
constexpr const char* kDataError = "Framebuffer decompression error: zlib inflate failed with code -3";

// Everything zlib inflates from the whole input, and whether it then found an error.
struct Reference {
    Bytes output;
    bool failed = false;
};

Reference reference(ByteView stream, std::size_t padding = 0, std::uint8_t pad = 0) {
    Reference r;
    if (stream.size() < 2) {
        return r;
    }
    const unsigned cmf = stream[0];
    const unsigned flg = stream[1];
    // The header rules; a preset dictionary fails once its 4-byte id is in.
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) {
        r.failed = (cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7 || stream.size() >= 6;
        return r;
    }
    z_stream z{};
    inflateInit2(&z, -15);
    Bytes input(stream.begin() + 2, stream.end());
    input.insert(input.end(), padding, pad);
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(input.size());
    std::uint8_t chunk[65536];
    int code = Z_OK;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        code = inflate(&z, Z_SYNC_FLUSH);
        r.output.insert(r.output.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (code == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    r.failed = code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR;
    inflateEnd(&z);
    return r;
}

struct Run {
    ZlibStreamInflater inflater;
    Bytes output; // of the calls that succeeded
    std::optional<std::string> failure;
    std::size_t failedAt = 0;

    explicit Run(ZlibStreamInflater::Backend backend) : inflater(backend) {}

    void feed(ByteView piece, std::int64_t cap, std::size_t call) {
        if (failure) {
            return;
        }
        try {
            const ByteView out = inflater.decompressView(piece, cap);
            if (out.size() > static_cast<std::size_t>(cap)) {
                __builtin_trap();
            }
            output.insert(output.end(), out.begin(), out.end());
        } catch (const RFBError& error) {
            failure = error.description();
            failedAt = call;
        }
    }
};

bool isPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool capFailure(const std::optional<std::string>& failure) {
    return failure && failure->find("exceeded limit") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte sets the piece length, so cuts fall at varied points; the
    // second the cap, so that it falls inside runs and at their ends.
    const std::size_t pieceLength = 1 + data[0] % 64;
    const std::int64_t cap = data[1] < 128 ? std::int64_t{1} << 20 : (data[1] - 127) * 1024 + data[1] % 3 - 1;
    const ByteView stream(data + 2, size - 2);
    const Reference ref = reference(stream);

    Run zlib(ZlibStreamInflater::Backend::zlib);
    Run isal(ZlibStreamInflater::Backend::isal);
    std::size_t call = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += pieceLength, ++call) {
        const ByteView piece = stream.subspan(offset, std::min(pieceLength, stream.size() - offset));
        const std::size_t zlibBefore = zlib.output.size();
        const std::size_t isalBefore = isal.output.size();
        zlib.feed(piece, cap, call);
        isal.feed(piece, cap, call);
        // Bytes returned are the reference's; a cap failure means the reference had more than the cap to give.
        if (!isPrefix(zlib.output, ref.output) ||
            (capFailure(zlib.failure) && zlib.failedAt == call && ref.output.size() <= zlibBefore + cap)) {
            __builtin_trap();
        }
        if (!ref.failed && (!isPrefix(isal.output, ref.output) || (capFailure(isal.failure) && isal.failedAt == call &&
                                                                   ref.output.size() <= isalBefore + cap))) {
            __builtin_trap();
        }
        // Past a fault zlib finds, ISA-L may decode on: up to it, the same bytes.
        if (ref.failed && !isPrefix(isal.output, ref.output) && !isPrefix(ref.output, isal.output)) {
            __builtin_trap();
        }
        // zlib returns all a piece completes; ISA-L at most a little less.
        if (!zlib.failure && !isal.failure && isal.output.size() + kMaxHeldBack < zlib.output.size()) {
            __builtin_trap();
        }
    }
    // zlib fails exactly where the reference does (header failures are this class's own).
    if (!capFailure(zlib.failure) && ref.failed != zlib.failure.has_value()) {
        __builtin_trap();
    }
    // ISA-L fails with the same text, and only on a fault: one it may judge in a
    // block header a few bytes before zlib does, which is there whatever follows.
    if (isal.failure && !capFailure(isal.failure)) {
        if (zlib.failure && !capFailure(zlib.failure) && zlib.failure != isal.failure) {
            __builtin_trap();
        }
        if (isal.failure != kDataError && !zlib.failure) {
            __builtin_trap();
        }
        for (const std::uint8_t pad : {0x00, 0xFF, 0x5A}) {
            if (!ref.failed &&
                (!reference(stream, 512, pad).failed || reference(stream, 512, pad).output != ref.output)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
