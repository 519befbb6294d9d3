#include "VNC/RFBError.hpp"
#include "VNC/ZlibStreamDeflater.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <gtest/gtest.h>

#include <random>
#include <zlib.h>

using namespace lumarest;

namespace {

constexpr std::int64_t kClientCap = 67108864;

// Text-like data that compresses, with enough variety to span many deflate blocks.
Bytes sampleData(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 'a' + i % 13);
    }
    return data;
}

std::string failureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const RFBError& error) {
        EXPECT_EQ(error.kind(), RFBError::Kind::decompressionFailed);
        return error.description();
    }
    return "(no failure)";
}

TEST(ZlibStream, StreamCutAnywhereInflatesToTheSameBytes) {
    const Bytes original = sampleData(300000, 1);
    ZlibStreamDeflater deflater(6);
    const Bytes compressed = deflater.compress(original);

    // Cut patterns: every byte, fixed small sizes, and random sizes.
    std::vector<std::vector<std::size_t>> patterns = {{1}, {2, 3, 5, 7}, {4096}, {65535, 1, 65537}};
    std::mt19937 random(7);
    std::vector<std::size_t> randomCuts;
    for (int i = 0; i < 200; ++i) {
        randomCuts.push_back(1 + random() % 3000);
    }
    patterns.push_back(randomCuts);

    for (const auto& pattern : patterns) {
        ZlibStreamInflater inflater;
        Bytes total;
        std::size_t offset = 0;
        for (std::size_t i = 0; offset < compressed.size(); ++i) {
            const std::size_t length = std::min(pattern[i % pattern.size()], compressed.size() - offset);
            const Bytes out = inflater.decompress(ByteView(compressed).subspan(offset, length), kClientCap);
            total.insert(total.end(), out.begin(), out.end());
            offset += length;
        }
        EXPECT_EQ(total, original) << "first cut " << pattern.front();
    }
}

TEST(ZlibStream, DeflaterPiecesInflatePieceForPiece) {
    ZlibStreamDeflater deflater(-1);
    ZlibStreamInflater inflater;
    // Includes an empty piece and one larger than the inflater's 64 KiB chunk.
    const std::vector<Bytes> pieces = {
        sampleData(10, 2), {}, sampleData(200000, 3), sampleData(1, 4), Bytes(100000, 0)};
    for (const Bytes& piece : pieces) {
        EXPECT_EQ(inflater.decompress(deflater.compress(piece), kClientCap), piece);
    }
}

TEST(ZlibStream, EmptyCompressOnANewStreamIsHeaderAndFlushBlock) {
    ZlibStreamDeflater deflater(-1);
    const Bytes flushed = deflater.compress({});
    ASSERT_GE(flushed.size(), 6u);
    EXPECT_EQ(flushed[0], 0x78);
    EXPECT_EQ(hexString(ByteView(flushed).last(4)), "0000ffff");
    ZlibStreamInflater inflater;
    EXPECT_TRUE(inflater.decompress(flushed, kClientCap).empty());
}

TEST(ZlibStream, OutputCapIsInclusive) {
    const Bytes original = sampleData(150000, 5);
    const Bytes compressed = ZlibStreamDeflater(6).compress(original);
    const auto cap = static_cast<std::int64_t>(original.size());

    EXPECT_EQ(ZlibStreamInflater().decompress(compressed, cap), original);
    ZlibStreamInflater over;
    EXPECT_EQ(failureText([&] { over.decompress(compressed, cap - 1); }),
              "Framebuffer decompression error: Decompressed output exceeded limit (149999 bytes)");
    EXPECT_EQ(failureText([&] { ZlibStreamInflater().decompress(compressed, -1); }),
              "Framebuffer decompression error: Decompressed output exceeded limit (-1 bytes)");
}

TEST(ZlibStream, LibraryFailuresCarryTheirCode) {
    ZlibStreamInflater inflater;
    EXPECT_EQ(failureText([&] { inflater.decompress(bytesFromString("not a zlib stream"), kClientCap); }),
              "Framebuffer decompression error: zlib inflate failed with code -3");
    // An empty piece is answered without touching the failed stream.
    EXPECT_TRUE(inflater.decompress({}, kClientCap).empty());

    // A stream that asks for a preset dictionary.
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, 6), Z_OK);
    const Bytes dictionary = bytesFromString("dictionary");
    ASSERT_EQ(deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
    Bytes out(256);
    Bytes in = bytesFromString("dictionary words");
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    EXPECT_EQ(failureText([&] { ZlibStreamInflater().decompress(out, kClientCap); }),
              "Framebuffer decompression error: zlib inflate failed with code 2");

    EXPECT_EQ(failureText([] { ZlibStreamDeflater(10); }),
              "Framebuffer decompression error: deflateInit failed with code -2");
}

// The two header bytes, checked as zlib checks them, also when pieces cut through them.
TEST(ZlibStream, HeaderRulesHoldAcrossPieces) {
    ZlibStreamDeflater deflater(-1);
    const auto stream = deflater.compress(sampleData(3000, 9));
    ZlibStreamInflater split;
    EXPECT_TRUE(split.decompress(ByteView(stream).first(1), kClientCap).empty());
    EXPECT_EQ(split.decompress(ByteView(stream).subspan(1), kClientCap), sampleData(3000, 9));

    const struct {
        const char* name;
        Bytes pieces;
        int code;
    } cases[] = {
        {"check bits", {0x78, 0x9D}, -3},
        {"method 7", {0x77, 0x85}, -3},    // (0x77 * 256 + 0x85) % 31 == 0
        {"window 2^16", {0x88, 0x98}, -3}, // CINFO 8
        {"dictionary id", {0x78, 0xBB, 0, 0, 0, 1, 0x03}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZlibStreamInflater inflater;
        const std::string text =
            "Framebuffer decompression error: zlib inflate failed with code " + std::to_string(c.code);
        // Fed a byte at a time: the failure comes with the byte that completes it, then stays.
        std::string failure;
        for (const auto byte : c.pieces) {
            failure = failureText([&] { inflater.decompress(Bytes{byte}, kClientCap); });
            if (failure != "(no failure)") {
                break;
            }
        }
        EXPECT_EQ(failure, text);
        EXPECT_EQ(failureText([&] { inflater.decompress(stream, kClientCap); }), text);
    }
}

TEST(ZlibStream, FinishedStreamStaysFinished) {
    const Bytes original = sampleData(5000, 6);
    uLongf length = compressBound(original.size());
    Bytes whole(length);
    ASSERT_EQ(compress2(whole.data(), &length, original.data(), original.size(), 6), Z_OK);
    whole.resize(length);
    Bytes withTrailer = whole;
    withTrailer.insert(withTrailer.end(), {1, 2, 3});

    ZlibStreamInflater inflater;
    EXPECT_EQ(inflater.decompress(withTrailer, kClientCap), original);
    EXPECT_TRUE(inflater.decompress(whole, kClientCap).empty());
}

} // namespace
