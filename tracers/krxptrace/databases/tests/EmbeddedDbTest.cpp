/*
 * Tests the embedded event-database blobs from end to end. Text is xz-compressed and then
 * enciphered with AES-256-CBC, and decodeEmbeddedBlob undoes both steps into an output stream.
 * Blobs are built three ways: by the library's own encoder, directly through OpenSSL and
 * xz_buffer_codec, or by the xz and openssl command-line tools run in a scratch directory. Each of
 * these paths is checked against the others. Damaged blobs and bad padding must fail with status 6
 * and a one-line stderr message. The lower-level xz counting and growing decoders are checked for
 * their separate failure codes, and the built-in family tables are loaded and checked for
 * consistency.
 */
#include "tracers/krxptrace/databases/ptrc_embedded_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"
#include "tracers/krxptrace/databases/ptrc_db_cipher.h"
#include "tracers/krxptrace/databases/ptrc_event_db.h"

namespace {

using Bytes = std::vector<unsigned char>;
using testing::AnyOf;
using testing::IsEmpty;

// Status that decodeEmbeddedBlob returns for every failure, whether decryption or decompression
// broke.
constexpr int kDecodeFailed = 6;
// A header line plus one comma-separated row, ending in a newline. It is the plaintext for the
// round trips, so the decoded text can be compared byte for byte.
const std::string kText = "id,name,header\n0x1,EV,,,,0x0,0,,,,,,,,,0,0,0,0,0,0,f,16,8,,ev,0x1,\n";

// The command-line form of the build's cipher.
const std::string kCipher = KRXPTRACE_EVENTDB_OPENSSL_CIPHER;

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Reads the file in binary mode, so no newline translation changes the bytes compared against it.
Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary stream that is flushed and closed when the statement ends, so a shell
// command run next sees the whole file.
void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// AES-256-CBC with the build's IV and any key, padding optional: blobs the
// build would never make.
Bytes encipher(const Bytes& plain, const unsigned char* key, bool pad)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // One extra block leaves room for the padding block that EncryptFinal can add. For example, 31
    // plain bytes need 32, and 32 plain bytes need 48.
    Bytes cipher(plain.size() + 16);
    int updated = 0;
    int finished = 0;
    // The steps are chained with && so a failing step skips the rest. With padding off, Final
    // fails unless the input is whole 16-byte blocks, so callers then pass whole blocks.
    const bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, kPtrcDbIv) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0) == 1 &&
                    EVP_EncryptUpdate(context, cipher.data(), &updated, plain.data(), int(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(context, cipher.data() + updated, &finished) == 1;
    EVP_CIPHER_CTX_free(context);
    EXPECT_TRUE(ok);
    // Trims the buffer to what was written: the padded size, or exactly plain.size() when padding
    // is off.
    cipher.resize(std::size_t(updated + finished));
    return cipher;
}

Bytes compress(const std::string& text)
{
    const auto* input = reinterpret_cast<const unsigned char*>(text.data());
    // The first call, with no output buffer, returns the compressed size. A buffer of exactly that
    // size is then filled, and the second call must report the same count.
    Bytes xz(std::size_t(xz_buffer_codec(XzDirection::kEncode, input, text.size(), nullptr, 0)));
    EXPECT_EQ(xz_buffer_codec(XzDirection::kEncode, input, text.size(), xz.data(), xz.size()), int(xz.size()));
    return xz;
}

// Result of one decode: the status, the text written to the output stream, and everything written
// to stderr during the call.
struct Decoded {
    int status;
    std::string text;
    std::string err;
};

Decoded decode(const Bytes& blob)
{
    std::ostringstream out;
    // Stderr is captured around this call only, so the failure messages the tests match are
    // exactly what the decoder printed.
    testing::internal::CaptureStderr();
    Decoded decoded;
    decoded.status = decodeEmbeddedBlob(blob.data(), blob.size(), out);
    decoded.err = testing::internal::GetCapturedStderr();
    decoded.text = out.str();
    return decoded;
}

// Gives each test a fresh directory under /tmp, made by mkdtemp and removed with all its contents
// afterwards.
class ScratchDir : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ptrc_eventdb.XXXXXX";
        // mkdtemp replaces the XXXXXX inside pattern itself, so pattern then holds the directory's
        // name.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a shell command in the scratch directory; its exit status.
    int shell(const std::string& command) const
    {
        // The command runs through the shell after a cd, so relative file names land in the
        // scratch directory. A command ended by a signal reports -1, which never matches an
        // expected 0.
        const int status = std::system(("cd " + dir_.string() + " && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path dir_;
};

// Blobs made by the command-line tools, whatever xz settings they used.
class CommandLineBlob : public ScratchDir, public testing::WithParamInterface<const char*> {};

// Compresses kText with the xz settings given as the parameter and enciphers it with the openssl
// tool. The loader must give back the exact text.
TEST_P(CommandLineBlob, DecodesWithTheLoader)
{
    writeFile(dir_ / "table.csv", bytesOf(kText));
    // Because of &&, a failing xz step skips openssl, and the whole command reports a nonzero
    // status here.
    ASSERT_EQ(shell(std::string("xz -c ") + GetParam() + " table.csv > table.xz && openssl enc " + kCipher +
                    " -in table.xz -out table.blob"),
              0);
    const Decoded decoded = decode(readFile(dir_ / "table.blob"));
    // The captured stderr is printed on failure, so the decoder's message shows which stage broke.
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.text, kText);
}

// Preset levels, extreme mode and each integrity-check type. The empty string uses xz's defaults.
INSTANTIATE_TEST_SUITE_P(XzSettings, CommandLineBlob,
                         testing::Values("", "-0", "-9e", "--check=crc32", "--check=sha256", "--check=none"));

TEST_F(ScratchDir, ConcatenatedStreamsDecodeToBothTexts)
{
    writeFile(dir_ / "a", bytesOf("first half\n"));
    writeFile(dir_ / "b", bytesOf("second half\n"));
    // The second stream is appended with >>, so the file holds two complete xz streams back to
    // back. The decoded text must be both texts in order.
    ASSERT_EQ(shell("xz -c a > ab.xz && xz -c b >> ab.xz && openssl enc " + kCipher + " -in ab.xz -out ab.blob"), 0);
    EXPECT_EQ(decode(readFile(dir_ / "ab.blob")).text, "first half\nsecond half\n");
}

// Reverse direction: each built-in blob is decoded by the openssl and xz tools, and the result
// must match the source CSV byte for byte.
TEST_F(ScratchDir, TheProgramsBlobsDecodeWithTheCommandLineToolsToTheirTables)
{
    for (const PtrcBuiltinDb& family : builtinEventDbs()) {
        // Each family has an enums blob and an events blob. Both go through the same check, and
        // the files are named family_kind.
        for (const auto& [kind, blob] : {std::pair{"enums", family.enums}, std::pair{"events", family.events}}) {
            const std::string table = std::string(family.family) + "_" + kind;
            writeFile(dir_ / (table + ".blob"), Bytes(blob->data, blob->data + blob->size));
            ASSERT_EQ(shell("openssl enc -d " + kCipher + " -in " + table + ".blob -out " + table +
                            ".xz && xz -d -c " + table + ".xz > " + table + ".csv"),
                      0)
                << table;
            // The tool's output is compared with the source CSV of the same name in the
            // KRXPTRACE_EVENTDB_TABLES directory.
            EXPECT_EQ(readFile(dir_ / (table + ".csv")),
                      readFile(std::filesystem::path(KRXPTRACE_EVENTDB_TABLES) / (table + ".csv")))
                << table;
        }
    }
}

TEST(EncodeEmbeddedBlob, RoundTripsThroughTheLoader)
{
    Bytes blob;
    ASSERT_TRUE(encodeEmbeddedBlob(kText, blob));
    // CBC ciphertext always comes in whole 16-byte blocks, so a blob of any other length cannot be
    // one the encoder made.
    EXPECT_EQ(blob.size() % 16, 0u);
    const Decoded decoded = decode(blob);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.text, kText);
}

// Damaged blobs fail with 6 and one of the two messages, whatever the damage;
// the sanitizer runs show that nothing is read outside the blob.
struct Damage {
    const char* what;
    // Maps a good blob to a damaged one. It is a plain function pointer, so only lambdas without
    // captures fit.
    Bytes (*apply)(Bytes blob);
};

// Lets gtest print a case by its description instead of its raw bytes.
void PrintTo(const Damage& c, std::ostream* os)
{
    *os << c.what;
}

class DamagedBlob : public testing::TestWithParam<Damage> {};

TEST_P(DamagedBlob, FailsWithSix)
{
    Bytes blob;
    ASSERT_TRUE(encodeEmbeddedBlob(kText, blob));
    // Starts from a freshly encoded valid blob, so the applied damage is the only thing wrong with
    // it.
    const Decoded decoded = decode(GetParam().apply(blob));
    EXPECT_EQ(decoded.status, kDecodeFailed) << GetParam().what;
    // Either message is accepted, because which stage notices depends on the kind of damage.
    EXPECT_THAT(decoded.err, AnyOf("Failed during decryption\n", "Failed during decompression\n"))
        << GetParam().what;
    // No partial text may reach the stream, even when decryption succeeds and decompression then
    // fails.
    EXPECT_THAT(decoded.text, IsEmpty());
}

// A 32-byte AES-256 key used in place of kPtrcDbKey. The blob it produces is well-formed
// compression under that key.
unsigned char kOtherKey[32] = {1, 2, 3, 4};

// Cut, lengthened, flipped, re-keyed and unenciphered blobs. For example, one byte short leaves a
// length that is not a multiple of 16, while a block more keeps the length aligned, so only a
// later check can catch it. Names go by index because the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedBlob,
    testing::Values(Damage{"empty", [](Bytes) { return Bytes(); }},
                    Damage{"one byte short", [](Bytes b) { return Bytes(b.begin(), b.end() - 1); }},
                    Damage{"one block short", [](Bytes b) { return Bytes(b.begin(), b.end() - 16); }},
                    Damage{"first block only", [](Bytes b) { return Bytes(b.begin(), b.begin() + 16); }},
                    Damage{"one byte more", [](Bytes b) { b.push_back(0); return b; }},
                    Damage{"a block more",
                           [](Bytes b) {
                               b.insert(b.end(), 16, 0x5a);
                               return b;
                           }},
                    Damage{"first byte flipped",
                           [](Bytes b) {
                               b.front() ^= 0x40;
                               return b;
                           }},
                    Damage{"middle byte flipped",
                           [](Bytes b) {
                               b[b.size() / 2] ^= 0x01;
                               return b;
                           }},
                    Damage{"last byte flipped",
                           [](Bytes b) {
                               b.back() ^= 0x80;
                               return b;
                           }},
                    Damage{"another key",
                           [](Bytes) { return encipher(compress(kText), kOtherKey, true); }},
                    Damage{"not enciphered", [](Bytes) { return compress(kText + std::string(5, ' ')); }}),
    [](const testing::TestParamInfo<Damage>& info) { return "Damage" + std::to_string(info.index); });

// The pad count is taken only when it is 1 to 16 and every pad byte holds it.
struct Padding {
    const char* what;
    Bytes plain;  // whole blocks, enciphered without padding
    bool accepted;
    // What aes_decrypt_buffer must report: the blob length minus the pad count when the padding is
    // accepted, and 0 when it is refused.
    std::size_t plainLength;
};

void PrintTo(const Padding& c, std::ostream* os)
{
    *os << c.what;
}

class PaddingCheck : public testing::TestWithParam<Padding> {};

// Fills count blocks with 'a' and overwrites the end with tail. For example, blocks(2, {1}) gives
// 31 'a' bytes and then a final 1.
Bytes blocks(std::size_t count, std::initializer_list<unsigned char> tail)
{
    Bytes plain(count * 16, 'a');
    std::copy(tail.begin(), tail.end(), plain.end() - std::ptrdiff_t(tail.size()));
    return plain;
}

TEST_P(PaddingCheck, BeforeThePlaintextIsShortened)
{
    const Padding& c = GetParam();
    // Enciphered without padding, so the plaintext, pad bytes included, reaches the decrypter
    // exactly as written.
    const Bytes cipher = encipher(c.plain, kPtrcDbKey, false);
    PtrcAesContext context;
    ASSERT_TRUE(aes_ctx_init(context));
    // Starts at 99 so the test can see that a refusal writes 0 instead of leaving the old value.
    std::size_t plainLength = 99;
    // Calls the decrypter directly, skipping decompression, so only the padding check decides the
    // result.
    auto plain = aes_decrypt_buffer(context, cipher.data(), cipher.size(), plainLength);
    EXPECT_EQ(plain != nullptr, c.accepted) << c.what;
    EXPECT_EQ(plainLength, c.plainLength) << c.what;
    if (plain != nullptr) {
        // Only the first plainLength bytes are compared, so the reported length must already
        // exclude the pad.
        EXPECT_TRUE(std::equal(plain.get(), plain.get() + plainLength, c.plain.begin())) << c.what;
    } else {
        // A refused pad must also fail the full decode as a decryption failure, before the xz
        // stage is reached.
        const Decoded decoded = decode(cipher);
        EXPECT_EQ(decoded.status, kDecodeFailed);
        EXPECT_EQ(decoded.err, "Failed during decryption\n");
    }
}

// Count 3 over one block gives 16 - 3 = 13, and a whole block of 16 over two blocks gives 32 - 16
// = 16. Count 255 is above 16, and a 15 in the first pad position breaks the rule that all pad
// bytes are equal.
INSTANTIATE_TEST_SUITE_P(
    Pads, PaddingCheck,
    testing::Values(Padding{"count 1", blocks(2, {1}), true, 31},
                    Padding{"count 3", blocks(1, {3, 3, 3}), true, 13},
                    Padding{"a whole block of 16", blocks(2, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                                              16, 16, 16}),
                            true, 16},
                    Padding{"count 0", blocks(2, {0}), false, 0},
                    Padding{"count 17", blocks(2, {17}), false, 0},
                    Padding{"count 255 in a one-block blob", blocks(1, {255}), false, 0},
                    Padding{"pad bytes that differ", blocks(2, {2, 3, 3}), false, 0},
                    Padding{"count 16 over a block that is not all 16", blocks(2, {15, 16, 16, 16, 16, 16, 16, 16,
                                                                                  16, 16, 16, 16, 16, 16, 16, 16}),
                            false, 0}),
    [](const testing::TestParamInfo<Padding>& info) { return "Pad" + std::to_string(info.index); });

TEST(XzDecompressBuffer, CountsThenFillsABufferOfExactlyThatSize)
{
    const std::string text(20000, 'q');  // more than one 8192-byte window
    const Bytes xz = compress(text);
    // With no output buffer the call only counts decompressed bytes. The same call then fills a
    // buffer of exactly that size.
    ASSERT_EQ(xz_decompress_buffer(xz.data(), xz.size(), nullptr, 0), 20000);
    Bytes out(20000);
    EXPECT_EQ(xz_decompress_buffer(xz.data(), xz.size(), out.data(), out.size()), 20000);
    EXPECT_EQ(std::string(out.begin(), out.end()), text);
    // A buffer one byte too small gets kXzNoRoom instead of the count.
    EXPECT_EQ(xz_decompress_buffer(xz.data(), xz.size(), out.data(), out.size() - 1), kXzNoRoom);
}

TEST(XzDecompressBuffer, FailuresByKind)
{
    const Bytes xz = compress(kText);
    const Bytes empty = compress("");
    Bytes damaged = xz;
    damaged[damaged.size() / 2] ^= 0x10;
    // Each failure has its own code. A valid stream of empty text gives kXzEmpty. A flipped middle
    // byte gives kXzNoRoom while counting. A cut stream, plain text and a null input give
    // kXzFailed.
    EXPECT_EQ(xz_decompress_buffer(empty.data(), empty.size(), nullptr, 0), kXzEmpty);
    EXPECT_EQ(xz_decompress_buffer(damaged.data(), damaged.size(), nullptr, 0), kXzNoRoom);
    EXPECT_EQ(xz_decompress_buffer(xz.data(), xz.size() - 1, nullptr, 0), kXzFailed);
    const Bytes notXz = bytesOf(kText);
    EXPECT_EQ(xz_decompress_buffer(notXz.data(), notXz.size(), nullptr, 0), kXzFailed);
    EXPECT_EQ(xz_decompress_buffer(nullptr, 0, nullptr, 0), kXzFailed);
}

// The loader's one pass: the text grows as it comes, however far it
// outgrows the first guess, and fails as the counting pass does.
TEST(XzDecompressGrowing, OnePassGivesTheWholeTextOrTheCountingPassesFailure)
{
    const std::string text(1 << 20, 'q');  // thousands of times its compressed size
    const Bytes xz = compress(text);
    // Starts as "stale", so the test sees that the result replaces the string's contents rather
    // than adding to them.
    std::string out = "stale";
    ASSERT_EQ(xz_decompress_growing(xz.data(), xz.size(), out), static_cast<int>(text.size()));
    EXPECT_TRUE(out == text);

    const Bytes small = compress(kText);
    Bytes damaged = small;
    damaged[damaged.size() / 2] ^= 0x10;
    const Bytes empty = compress("");
    const Bytes notXz = bytesOf(kText);
    // Holds references to the Bytes above, which outlive the loop.
    const struct {
        const char* what;
        const Bytes& input;
        std::size_t length;
    } cases[] = {
        {"empty text", empty, empty.size()},   {"damaged", damaged, damaged.size()},
        {"cut short", small, small.size() - 1}, {"not xz", notXz, notXz.size()},
    };
    for (const auto& c : cases) {
        out = "stale";
        // The expected code is whatever the counting pass gives for the same input, so the two
        // decoders must agree on every failure.
        const int counted = xz_decompress_buffer(c.input.data(), c.length, nullptr, 0);
        EXPECT_EQ(xz_decompress_growing(c.input.data(), c.length, out), counted) << c.what;
        // On failure the string is emptied, not left stale or half-filled.
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST(DecodeEmbeddedBlob, AnEmptyTextFails)
{
    // A well-formed blob of empty text still fails, and it fails at the decompression stage, in
    // line with kXzEmpty.
    const Decoded decoded = decode(encipher(compress(""), kPtrcDbKey, true));
    EXPECT_EQ(decoded.status, kDecodeFailed);
    EXPECT_EQ(decoded.err, "Failed during decompression\n");
}

TEST(DecodeEmbeddedBlob, AppendsUpToAnEmbeddedNul)
{
    // std::ios::ate puts the write position after "kept ", so the decoded text is appended rather
    // than written over it.
    std::ostringstream out("kept ", std::ios::ate);
    // The length 11 keeps the NUL and "hidden" in the string, yet only the text before the NUL may
    // reach the stream.
    const Bytes blob = encipher(compress(std::string("text\0hidden", 11)), kPtrcDbKey, true);
    EXPECT_EQ(decodeEmbeddedBlob(blob.data(), blob.size(), out), 0);
    EXPECT_EQ(out.str(), "kept text");
}

// Every family's tables load, and describe events the decoder can use: a
// group for every value of the group selector, a format for every value of
// the format selector, fields inside the event, enum tables that name every
// value a field can hold, and firmware-unit events at the firmware's ids.
TEST(BuiltinEventDbs, EveryFamilyLoadsAndIsComplete)
{
    // Hardware device ids that must each find a family. Their count must equal the number of
    // built-in families.
    const uint32_t supported[] = {532, 536, 540, 542, 548, 603, 624, 632, 0x2900, 0x3000};
    ASSERT_EQ(builtinEventDbs().size(), std::size(supported));
    for (uint32_t hwDevId : supported) {
        const PtrcBuiltinDb* family = findBuiltinEventDb(hwDevId);
        ASSERT_NE(family, nullptr) << hwDevId;
        SCOPED_TRACE(family->family);
        PtrcEventDb db;
        // The load prints to stdout, so that output is captured and thrown away.
        testing::internal::CaptureStdout();
        ASSERT_EQ(loadBuiltinEventDb(db, *family), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(db.events.empty());
        ASSERT_FALSE(db.enumTables.empty());
        EXPECT_EQ(db.traceNames.size(), db.events.size());
        EXPECT_EQ(db.eventNames.size(), db.events.size());
        for (const auto& [name, event] : db.events) {
            SCOPED_TRACE(name);
            // Events whose names carry these markers must have ids below 32, and every other event
            // an id of 32 or more.
            const bool unitEvent = name.find("ITRACE") != std::string::npos ||
                                   name.find("APUTRACE") != std::string::npos ||
                                   name.find("_PhyUC") != std::string::npos;
            EXPECT_EQ(event.id < 32, unitEvent);
            EXPECT_LE(event.traceName.size(), 64u);
            // There must be 2^selectorSize groups, so every selector value has one. For example,
            // selectorSize 1 needs 2 groups. The same rule applies to formats below.
            EXPECT_EQ(event.groups.size(), 1u << event.groups[0].selectorSize);
            EXPECT_EQ(event.lastFormatIndex + 1, event.groups[0].formats.size());
            for (const PtrcEventGroup& group : event.groups) {
                EXPECT_EQ(group.formats.size(), 1u << group.formats[0].selectorSize);
                for (const PtrcEventFormat& format : group.formats) {
                    EXPECT_FALSE(format.fields.empty());
                    for (const PtrcEventField& field : format.fields) {
                        // Every field must fit within a 64-bit event word.
                        EXPECT_LE(field.bitOffset + field.bitSize, 64) << field.name;
                        if (!field.enumName.empty()) {
                            ASSERT_EQ(db.enumTables.count(field.enumName), 1u) << field.enumName;
                            // An enum must name every value its field can hold. For example, a
                            // 4-bit field needs 16 entries.
                            EXPECT_EQ(db.enumTables.at(field.enumName).values.size(), 1u << field.bitSize)
                                << field.enumName;
                        }
                    }
                }
            }
        }

        // A second load into the same db must change nothing, because tables already filled are
        // left as they are.
        const PtrcEventDb before = db;
        EXPECT_EQ(loadBuiltinEventDb(db, *family), 0);
        EXPECT_EQ(db.events.size(), before.events.size());
        EXPECT_EQ(db.enumTables.size(), before.enumTables.size());
        EXPECT_EQ(db.labelWidth, before.labelWidth);
    }
    EXPECT_EQ(findBuiltinEventDb(527), nullptr);  // a family the tool does not trace
    EXPECT_EQ(findBuiltinEventDb(0), nullptr);
}

}  // namespace
