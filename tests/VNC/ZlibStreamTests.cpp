/*
 * Tests ZlibStreamInflater on both backends against streams from ZlibStreamDeflater, raw zlib
 * calls and hand-built deflate bits. The inflater reads one persistent stream in pieces, each
 * passed to decompress with an output cap. The tests cover cuts at any byte, flush kinds, the
 * inclusive cap, corrupt and preset-dictionary streams, header checks split across pieces, and
 * data after the stream's end. Failures are caught as RFBError of kind decompressionFailed and
 * compared by description, and a stream that has failed keeps failing.
 */
#include "VNC/RFBError.hpp"
#include "VNC/ZlibStreamDeflater.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <zlib.h>

using namespace lumarest;

namespace {

using Backend = ZlibStreamInflater::Backend;

// A 64 MiB cap, far above any output here, for calls that should never reach it.
constexpr std::int64_t kClientCap = 67108864;
// The description expected for data that is no valid continuation of the stream.
constexpr const char* kDataError = "Framebuffer decompression error: zlib inflate failed with code -3";

// Text-like data that compresses, with enough variety to span many deflate blocks.
Bytes sampleData(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The same seed gives the same bytes, so a shorter call is a prefix of a longer one with
        // that seed. About one byte in seven is random, and the rest cycle through 13 letters.
        data[i] = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 'a' + i % 13);
    }
    return data;
}

// Runs action and returns the description of the RFBError it throws, after checking its kind. No
// throw gives "(no failure)", and other exceptions pass through.
std::string failureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const RFBError& error) {
        EXPECT_EQ(error.kind(), RFBError::Kind::decompressionFailed);
        return error.description();
    }
    return "(no failure)";
}

// Deflate bits for hand-made blocks: fields go in from the lowest bit,
// Huffman codes from their highest.
struct BitWriter {
    // Starts with a two-byte zlib header, so the bits written after it are read as deflate blocks.
    Bytes bytes{0x78, 0x9C};
    unsigned bitCount = 0;
    void field(unsigned value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            bit((value >> i) & 1);
        }
    }
    void code(unsigned value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            bit((value >> i) & 1);
        }
    }
    // Starts a new byte whenever the bit count reaches a multiple of 8, and ORs the bit in at the
    // next position from the low end.
    void bit(unsigned b) {
        if (bitCount % 8 == 0) {
            bytes.push_back(0);
        }
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | b << (bitCount % 8));
        ++bitCount;
    }
};

// Every test runs on both libraries.
class ZlibStream : public testing::TestWithParam<Backend> {
protected:
    // Each call builds a fresh inflater on the parameter's backend.
    ZlibStreamInflater make() const { return ZlibStreamInflater(GetParam()); }
};

TEST_P(ZlibStream, RunsOnTheLibraryAskedFor) { EXPECT_EQ(make().backend(), GetParam()); }

TEST_P(ZlibStream, StreamCutAnywhereInflatesToTheSameBytes) {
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
        auto inflater = make();
        Bytes total;
        std::size_t offset = 0;
        for (std::size_t i = 0; offset < compressed.size(); ++i) {
            // The last piece is clamped to what is left.
            const std::size_t length = std::min(pattern[i % pattern.size()], compressed.size() - offset);
            const Bytes out = inflater.decompress(ByteView(compressed).subspan(offset, length), kClientCap);
            total.insert(total.end(), out.begin(), out.end());
            offset += length;
        }
        EXPECT_EQ(total, original) << "first cut " << pattern.front();
    }
}

// Each call returns all the output its piece completes: a small stream of
// several sync-flushed pieces, cut at every byte, gives back each piece by the
// end of its compressed bytes.
TEST_P(ZlibStream, EveryCutReturnsWhatThePieceCompletes) {
    ZlibStreamDeflater deflater(6);
    const std::vector<Bytes> pieces = {sampleData(300, 11), sampleData(1, 12), sampleData(700, 13)};
    Bytes stream;
    // ends[i] is where piece i's compressed bytes end within stream.
    std::vector<std::size_t> ends;
    for (const auto& piece : pieces) {
        const Bytes compressed = deflater.compress(piece);
        stream.insert(stream.end(), compressed.begin(), compressed.end());
        ends.push_back(stream.size());
    }
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        auto inflater = make();
        Bytes first = inflater.decompress(ByteView(stream).first(cut), kClientCap);
        const Bytes rest = inflater.decompress(ByteView(stream).subspan(cut), kClientCap);
        Bytes expectedFirst;
        // Pieces whose compressed bytes end at or before the cut must appear in the first output.
        // More may follow, so only a prefix is compared, and the two calls together must give all
        // 300 + 1 + 700 = 1001 bytes.
        for (std::size_t i = 0; i < pieces.size() && ends[i] <= cut; ++i) {
            expectedFirst.insert(expectedFirst.end(), pieces[i].begin(), pieces[i].end());
        }
        ASSERT_GE(first.size(), expectedFirst.size()) << "cut " << cut;
        EXPECT_TRUE(std::equal(expectedFirst.begin(), expectedFirst.end(), first.begin())) << "cut " << cut;
        first.insert(first.end(), rest.begin(), rest.end());
        EXPECT_EQ(first.size(), 1001u) << "cut " << cut;
    }
}

// Servers end each rectangle's data with a flush; whichever kind, each piece
// comes back whole from its own call.
TEST_P(ZlibStream, EveryFlushKindEndsAPieceWhole) {
    for (const int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH}) {
        SCOPED_TRACE(flush);
        // One raw zlib stream per flush kind, fed twenty pieces of 1 to 7544 bytes into one
        // inflater.
        z_stream stream{};
        ASSERT_EQ(deflateInit(&stream, 6), Z_OK);
        auto inflater = make();
        for (unsigned seed = 0; seed < 20; ++seed) {
            Bytes piece = sampleData(1 + seed * 397, seed);
            // 1024 bytes over the piece's size leave room for one deflate call to write
            // everything, which the Z_OK check relies on.
            Bytes buffer(piece.size() + 1024);
            stream.next_in = piece.data();
            stream.avail_in = static_cast<uInt>(piece.size());
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            ASSERT_EQ(deflate(&stream, flush), Z_OK);
            const ByteView compressed = ByteView(buffer).first(buffer.size() - stream.avail_out);
            EXPECT_EQ(inflater.decompress(compressed, kClientCap), piece) << "piece " << seed;
        }
        deflateEnd(&stream);
    }
}

TEST_P(ZlibStream, DeflaterPiecesInflatePieceForPiece) {
    ZlibStreamDeflater deflater(-1);
    auto inflater = make();
    // Includes an empty piece, one larger than 64 KiB, and a repeat that
    // compresses to references into an earlier piece (the window carries over).
    const std::vector<Bytes> pieces = {
        sampleData(10, 2), {}, sampleData(200000, 3), sampleData(1, 4), Bytes(100000, 0), sampleData(20000, 3)};
    for (const Bytes& piece : pieces) {
        const Bytes compressed = deflater.compress(piece);
        EXPECT_EQ(inflater.decompress(compressed, kClientCap), piece);
    }
    const Bytes repeat = sampleData(20000, 3);
    // Compressed right after the identical piece, the repeat must shrink to under a fiftieth of
    // its size.
    EXPECT_LT(deflater.compress(repeat).size(), repeat.size() / 50);
}

TEST_P(ZlibStream, ViewHoldsTheSameOutputUntilTheNextCall) {
    ZlibStreamDeflater deflater(-1);
    auto inflater = make();
    for (const std::size_t size : {200000u, 10u, 70000u}) {
        const Bytes piece = sampleData(size, static_cast<unsigned>(size));
        // The view is copied into Bytes before the next call replaces it.
        const ByteView out = inflater.decompressView(deflater.compress(piece), kClientCap);
        EXPECT_EQ(Bytes(out.begin(), out.end()), piece);
    }
}

TEST_P(ZlibStream, EmptyCompressOnANewStreamIsHeaderAndFlushBlock) {
    ZlibStreamDeflater deflater(-1);
    const Bytes flushed = deflater.compress({});
    ASSERT_GE(flushed.size(), 6u);
    EXPECT_EQ(flushed[0], 0x78);
    // The stream ends with the four bytes a sync flush writes, and it inflates to nothing.
    EXPECT_EQ(hexString(ByteView(flushed).last(4)), "0000ffff");
    EXPECT_TRUE(make().decompress(flushed, kClientCap).empty());
}

// Exactly the cap passes, one byte more fails the whole call, also when the
// surplus is a byte behind a long run the library could decode ahead of the
// output it was given.
TEST_P(ZlibStream, OutputCapIsInclusive) {
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"text", sampleData(150000, 5)},
        {"one run past 64 KiB", Bytes(65537, 7)},
        {"one run of 1 MiB", Bytes(1 << 20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes compressed = ZlibStreamDeflater(6).compress(c.data);
        const auto size = static_cast<std::int64_t>(c.data.size());
        EXPECT_EQ(make().decompress(compressed, size), c.data);
        // Every cap below the size fails the whole call with a description naming that cap; for
        // the 65537-byte run, 65536 is also size - 1.
        for (const std::int64_t cap : {size - 1, std::int64_t{65536}, std::int64_t{1}, std::int64_t{0}}) {
            auto inflater = make();
            EXPECT_EQ(failureText([&] { inflater.decompress(compressed, cap); }),
                      "Framebuffer decompression error: Decompressed output exceeded limit (" + std::to_string(cap) +
                          " bytes)");
        }
    }
    // A negative cap rejects any output at all.
    EXPECT_EQ(failureText([&] { make().decompress(ZlibStreamDeflater(6).compress(Bytes(5, 1)), -1); }),
              "Framebuffer decompression error: Decompressed output exceeded limit (-1 bytes)");
    // A piece with no output passes any cap.
    EXPECT_TRUE(make().decompress(ZlibStreamDeflater(6).compress({}), -1).empty());
}

// Data that is no valid continuation fails with -3, whole or fed a byte at a
// time, and the stream keeps failing even when valid data follows.
TEST_P(ZlibStream, CorruptDataFailsAndStaysFailed) {
    // The first bit marks the final block; the next two give block type 3.
    BitWriter badBlockType;
    badBlockType.field(1, 1);
    badBlockType.field(3, 2);
    BitWriter badStoredLength;
    // A stored block (type 0) whose length 5 and check 0 do not agree; the four bytes follow the
    // byte holding the header bits.
    badStoredLength.field(1, 1);
    badStoredLength.field(0, 2);
    badStoredLength.bytes.insert(badStoredLength.bytes.end(), {5, 0, 0, 0});
    BitWriter tooFarBack; // a fixed-code match of 3 bytes at distance 1, with nothing before it
    tooFarBack.field(1, 1);
    tooFarBack.field(1, 2);
    tooFarBack.code(1, 7);
    tooFarBack.code(0, 5);
    tooFarBack.code(0, 7);
    BitWriter farAfterText; // 'a' then a match at distance 2
    farAfterText.field(1, 1);
    farAfterText.field(1, 2);
    // Fixed-code literal 'a', then the match from the comment above, then the 7-bit end-of-block
    // code; the match reaches two bytes back when only one byte has been produced.
    farAfterText.code(0x30 + 'a', 8);
    farAfterText.code(1, 7);
    farAfterText.code(1, 5);
    farAfterText.code(0, 7);
    const struct {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"block type 3", badBlockType.bytes},
        {"stored length check", badStoredLength.bytes},
        {"distance with no output", tooFarBack.bytes},
        {"distance past the output", farAfterText.bytes},
        {"not a zlib stream", bytesFromString("not a zlib stream")},
    };
    const Bytes valid = ZlibStreamDeflater(6).compress(sampleData(1000, 8));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = make();
        EXPECT_EQ(failureText([&] { whole.decompress(c.stream, kClientCap); }), kDataError);
        // subspan(2) skips the valid stream's header, giving a continuation that a healthy stream
        // at that point could accept; the failed stream still reports the same error.
        EXPECT_EQ(failureText([&] { whole.decompress(ByteView(valid).subspan(2), kClientCap); }), kDataError);
        // An empty piece is answered without touching the failed stream.
        EXPECT_TRUE(whole.decompress({}, kClientCap).empty());

        auto bytewise = make();
        std::string failure = "(no failure)";
        // Feeds one byte at a time until the first failure, which must carry the same code as the
        // whole-stream call.
        for (std::size_t i = 0; i < c.stream.size() && failure == "(no failure)"; ++i) {
            failure = failureText([&] { bytewise.decompress(ByteView(c.stream).subspan(i, 1), kClientCap); });
        }
        EXPECT_EQ(failure, kDataError);
        EXPECT_EQ(failureText([&] { bytewise.decompress(ByteView(valid).subspan(2), kClientCap); }), kDataError);
    }
}

// The stream asks for a preset dictionary the inflater does not have.
TEST_P(ZlibStream, PresetDictionaryFailsWithCode2) {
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
    // Z_FINISH ends the stream; out is then trimmed to what deflate wrote.
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    EXPECT_EQ(failureText([&] { make().decompress(out, kClientCap); }),
              "Framebuffer decompression error: zlib inflate failed with code 2");
}

// The two header bytes, checked as zlib checks them, also when pieces cut through them.
TEST_P(ZlibStream, HeaderRulesHoldAcrossPieces) {
    ZlibStreamDeflater deflater(-1);
    const auto stream = deflater.compress(sampleData(3000, 9));
    auto split = make();
    // A lone first header byte gives neither output nor error; the rest completes the header and
    // the data.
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
        auto inflater = make();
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
        // After the failure, even a valid stream gets the same error.
        EXPECT_EQ(failureText([&] { inflater.decompress(stream, kClientCap); }), text);
    }
}

TEST_P(ZlibStream, FinishedStreamStaysFinished) {
    const Bytes original = sampleData(5000, 6);
    uLongf length = compressBound(original.size());
    Bytes whole(length);
    ASSERT_EQ(compress2(whole.data(), &length, original.data(), original.size(), 6), Z_OK);
    whole.resize(length);
    // Three trailer bytes after the end of the stream.
    Bytes withTrailer = whole;
    withTrailer.insert(withTrailer.end(), {1, 2, 3});

    auto inflater = make();
    // The trailer bytes are ignored, and a later whole stream gives nothing, since the first
    // stream has ended.
    EXPECT_EQ(inflater.decompress(withTrailer, kClientCap), original);
    EXPECT_TRUE(inflater.decompress(whole, kClientCap).empty());

    // The end inside a later piece than the bytes read ahead of it.
    for (const std::size_t cut : {1u, 7u, 64u}) {
        auto pieces = make();
        Bytes total;
        // Steps by cut, so the stream's end and the trailer fall in later pieces than the bytes
        // before them.
        for (std::size_t offset = 0; offset < withTrailer.size(); offset += cut) {
            const Bytes out = pieces.decompress(
                ByteView(withTrailer).subspan(offset, std::min(cut, withTrailer.size() - offset)), kClientCap);
            total.insert(total.end(), out.begin(), out.end());
        }
        EXPECT_EQ(total, original) << "cut " << cut;
        EXPECT_TRUE(pieces.decompress(whole, kClientCap).empty());
    }
}

// The lambda names each instance after its backend.
INSTANTIATE_TEST_SUITE_P(Libraries, ZlibStream, testing::Values(Backend::zlib, Backend::isal),
                         [](const auto& info) { return info.param == Backend::zlib ? "zlib" : "isal"; });

TEST(ZlibStreamChoice, EnvironmentCanAskForZlib) {
    ::setenv("LUMAREST_INFLATER", "zlib", 1);
    // The default constructor reads LUMAREST_INFLATER; once it is unset, the automatic choice
    // still settles on a concrete backend.
    EXPECT_EQ(ZlibStreamInflater().backend(), Backend::zlib);
    ::unsetenv("LUMAREST_INFLATER");
    EXPECT_NE(ZlibStreamInflater().backend(), Backend::automatic);
}

TEST(ZlibStreamDeflaterInit, BadLevelFails) {
    // Level 10 is outside zlib's range, so construction throws an RFBError whose description
    // carries deflateInit's code.
    EXPECT_EQ(failureText([] { ZlibStreamDeflater(10); }),
              "Framebuffer decompression error: deflateInit failed with code -2");
}

} // namespace
