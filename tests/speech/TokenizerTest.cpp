/*
 * Builds a small tokenizer in code, with the 256 byte-level pieces, one merged word and two added
 * tokens, and checks what decode returns. Split multi-byte UTF-8 characters are joined again, and
 * incomplete or stray bytes become U+FFFD. Only special tokens and unknown ids are dropped. Each
 * malformed file must fail to parse with a matching message.
 */
#include "speech/Tokenizer.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

// A vocabulary in the real file's shape: byte-level pieces, one word, and added tokens.
Tokenizer sampleTokenizer() {
    // Ids 0 to 255 are the byte values themselves, so cases can write 0xC3 or 'a' for the token of
    // that byte.
    std::string vocab;
    int id = 0;
    for (int b = 0; b < 256; ++b) {
        std::string piece = byteLevelPiece(std::string(1, static_cast<char>(b)));
        std::string escaped;
        // Quotes and backslashes are escaped so each piece is a valid JSON key.
        for (char c : piece) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        vocab += (b ? "," : "") + std::string("\"") + escaped + "\":" + std::to_string(id++);
    }
    vocab += ",\"" + byteLevelPiece(" caf") + "\":256";
    const std::string json = R"({"version":"1.0","added_tokens":[
        {"id":257,"content":"<|endoftext|>","special":true},
        {"id":258,"content":"<|0.00|>","special":false}],
        "model":{"type":"BPE","vocab":{)" +
                             vocab + R"(},"merges":[]}})";
    auto parsed = Tokenizer::parse(json);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().description);
    // On failure it returns an empty Tokenizer, so the caller's size check fails instead of the
    // test crashing.
    return parsed.ok() ? std::move(parsed.value()) : Tokenizer{};
}

TEST(Tokenizer, JoinsMultiByteCharactersSplitAcrossTokens) {
    const auto tokenizer = sampleTokenizer();
    // 256 byte tokens, plus one word, plus two added tokens, gives 259.
    ASSERT_EQ(tokenizer.size(), 259);
    EXPECT_EQ(tokenizer.tokenId("Ġcaf"), 256);
    EXPECT_EQ(tokenizer.tokenId(byteLevelPiece(" ")), 32);

    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    const Case cases[] = {
        {{256, 0xC3, 0xA9}, " café"},           // é split in two byte tokens
        {{0xE2, 0x82, 0xAC}, "€"},              // three bytes
        {{0xF0, 0x9F, 0x98, 0x80, '!'}, "😀!"},  // four bytes
        {{256, 0xC3}, " caf\xEF\xBF\xBD"},      // cut off at the end: U+FFFD
        {{0xA9, 'a'},
         "\xEF\xBF\xBD"
         "a"},                                           // a stray continuation byte
        {{256, 257, 258, 0xC3, 0xA9}, " caf<|0.00|>é"},  // only special tokens are skipped
        {{999, -1, 'a'}, "a"},                           // unknown ids give nothing
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    // Passing false keeps special tokens in the output.
    EXPECT_EQ(tokenizer.decode(std::vector<int>{257, 'a'}, false), "<|endoftext|>a");
    EXPECT_TRUE(tokenizer.isSpecial(257));
    EXPECT_FALSE(tokenizer.isSpecial(258));
}

TEST(Tokenizer, RejectsMalformedFiles) {
    const std::pair<std::string, std::string> cases[] = {
        {"{", "is not valid JSON"},
        {R"({"model":{}})", "has no model vocabulary"},
        {R"({"model":{"vocab":{"a":"x"}}})", "a vocabulary id is not an integer"},
        {R"({"model":{"vocab":{"a":5000000000}}})", "out-of-range id"},
        {R"({"model":{"vocab":{"a":-1}}})", "out-of-range id"},
        {R"({"model":{"vocab":{"a":0}},"added_tokens":[{"id":1}]})", "an added token has no id or content"},
    };
    for (const auto& [json, message] : cases) {
        auto parsed = Tokenizer::parse(json);
        ASSERT_FALSE(parsed.ok()) << json;
        // Matched as a substring of the error description.
        EXPECT_NE(parsed.error().description.find(message), std::string::npos) << parsed.error().description;
    }
}

}  // namespace
}  // namespace plumo::test
