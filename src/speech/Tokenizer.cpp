/*
 * Loads a byte-level BPE vocabulary from tokenizer.json and turns token ids back into text. parse
 * reads model.vocab, whose keys spell bytes through the table built here, and then added_tokens,
 * whose content is taken literally. Both go through one placement step that fills the id-indexed
 * byte strings, the special flags and the piece-to-id map. decode joins the stored bytes of each
 * id and only then repairs invalid UTF-8. readUtf8 is the one validator, used both to spell pieces
 * and for that repair.
 */
#include "speech/Tokenizer.h"

#include "speech/JsonDocument.h"

#include <array>
#include <fstream>
#include <sstream>

namespace plumo {

namespace {

// Byte-level BPE spells each byte as one character: printable Latin-1 bytes as
// themselves, the rest as code points from U+0100 upwards in byte order.
struct ByteLevelTable {
    // Remapped bytes get 256, 257, ... in byte order, so byte 0 maps to U+0100 and byte 32 (a
    // blank) to U+0120. With 68 remapped bytes the largest value is U+0143.
    std::array<char32_t, 256> charOfByte{};
    // The inverse of charOfByte. It is one-to-one because kept bytes stay below 256 and remapped
    // ones start at 256.
    std::unordered_map<char32_t, unsigned char> byteOfChar;
    ByteLevelTable() {
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            charOfByte[static_cast<std::size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
            byteOfChar[charOfByte[static_cast<std::size_t>(b)]] = static_cast<unsigned char>(b);
        }
    }
};

// Built once, on first use. Function-local static initialisation is thread-safe.
const ByteLevelTable& byteLevel() {
    static const ByteLevelTable table;
    return table;
}

// Callers here pass only table values, at most U+0143, so in practice one or two bytes are
// written.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 character at `i`; returns its length, or 0 when invalid.
std::size_t readUtf8(std::string_view s, std::size_t i, char32_t& c) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must keep i below s.size(); only the continuation bytes are bounds-checked.
    unsigned char b0 = byte(i);
    std::size_t length;
    char32_t minimum;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A lead byte whose sequence would run past the end counts as invalid, for example E2 82 at
    // the end of a string.
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. For example, C0 80 decodes to
    // 0, which is below the minimum of 0x80. This way each code point has one accepted spelling.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

// The bytes that a vocabulary piece stands for; a character outside the
// byte-level alphabet is kept as its own UTF-8.
std::string pieceBytes(std::string_view piece) {
    const auto& table = byteLevel();
    std::string out;
    for (std::size_t i = 0; i < piece.size();) {
        char32_t c;
        std::size_t n = readUtf8(piece, i, c);
        // A byte that starts no valid character is passed through unchanged, one byte at a time.
        if (n == 0) {
            out += piece[i++];
            continue;
        }
        auto it = table.byteOfChar.find(c);
        if (it != table.byteOfChar.end()) {
            out += static_cast<char>(it->second);
        } else {
            // A valid character that is not in the table, such as a plain blank or one above
            // U+0143, is copied as its own UTF-8 bytes.
            out.append(piece.substr(i, n));
        }
        i += n;
    }
    return out;
}

Error tokenizerError(const std::string& what) {
    return Error::make("The model's tokenizer.json is invalid: " + what + ".");
}

}  // namespace

std::string byteLevelPiece(std::string_view bytes) {
    std::string out;
    // Each byte becomes one character. For example, a blank followed by 'a' becomes U+0120 then
    // 'a', three UTF-8 bytes in all.
    for (unsigned char b : bytes) appendUtf8(out, byteLevel().charOfByte[b]);
    return out;
}

std::string sanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t n = readUtf8(text, i, c);
        // Each invalid byte is replaced on its own and the scan moves one byte on. A truncated E2
        // 82 at the end therefore yields two replacement characters.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

Result<Tokenizer> Tokenizer::parse(std::string_view text) {
    auto doc = json::Document::parse(text, "The model's tokenizer.json");
    if (!doc)
        return doc.error();
    yyjson_val* root = doc.value().root();
    yyjson_val* model = yyjson_obj_get(root, "model");
    yyjson_val* vocab = model ? yyjson_obj_get(model, "vocab") : nullptr;
    // A missing model object also ends here, because vocab is then null.
    if (!yyjson_is_obj(vocab))
        return tokenizerError("it has no model vocabulary");

    // Ids are bounded by the number of entries, so that a hostile file cannot ask for a huge table.
    yyjson_val* added = yyjson_obj_get(root, "added_tokens");
    // Example: 3 vocabulary entries and 2 added tokens give a limit of 5, so ids 0..4 are accepted
    // and 5 is refused. An added_tokens that is not an array adds nothing.
    const std::size_t limit = yyjson_obj_size(vocab) + (yyjson_is_arr(added) ? yyjson_arr_size(added) : 0);

    Tokenizer t;
    // Both passes use this step. bytes_ and special_ always grow together, so size() covers both,
    // and ids the file skips stay as empty, non-special slots. When two entries share an id, the
    // later one's bytes and flag win while both pieces keep mapping to it. A repeated piece maps
    // to its last id.
    auto place = [&](std::int64_t id, std::string piece, std::string bytes, bool special) -> Result<void> {
        if (id < 0 || static_cast<std::uint64_t>(id) >= limit)
            return tokenizerError("the token " + piece + " has the out-of-range id " + std::to_string(id));
        auto index = static_cast<std::size_t>(id);
        if (index >= t.bytes_.size()) {
            t.bytes_.resize(index + 1);
            t.special_.resize(index + 1);
        }
        t.bytes_[index] = std::move(bytes);
        t.special_[index] = special;
        t.ids_[std::move(piece)] = static_cast<int>(id);
        return {};
    };

    size_t i, n;
    yyjson_val *key, *value;
    // On any error only the error is returned; t is handed back only after every entry has been
    // placed.
    yyjson_obj_foreach(vocab, i, n, key, value) {
        if (!yyjson_is_int(value))
            return tokenizerError("a vocabulary id is not an integer");
        std::string piece(yyjson_get_str(key), yyjson_get_len(key));
        auto bytes = pieceBytes(piece);
        if (auto r = place(yyjson_get_sint(value), std::move(piece), std::move(bytes), false); !r)
            return r.error();
    }
    // Added tokens are placed after the vocabulary, so one that reuses a vocabulary id replaces
    // that id's bytes.
    if (yyjson_is_arr(added)) {
        yyjson_val* token;
        yyjson_arr_foreach(added, i, n, token) {
            auto id = json::integer(token, "id");
            auto content = json::string(token, "content");
            if (!id || !content)
                return tokenizerError("an added token has no id or content");
            // A token with no special field is treated as not special.
            bool special = json::boolean(token, "special").value_or(false);
            // The copy is made before content is moved into the map. The copy becomes the token's
            // bytes literally, with no byte-level decoding.
            std::string literal = *content;
            if (auto r = place(*id, std::move(*content), std::move(literal), special); !r)
                return r.error();
        }
    }
    // Built after both passes so that overridden flags are reflected; the list comes out in
    // ascending id order.
    for (int id = 0; id < t.size(); ++id)
        if (t.special_[static_cast<std::size_t>(id)])
            t.specialIds_.push_back(id);
    return t;
}

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& file) {
    auto text = json::readModelFile(file, json::jsonFileLimit);
    if (!text)
        return text.error();
    return parse(text.value());
}

std::optional<int> Tokenizer::tokenId(std::string_view piece) const {
    // The map is keyed by std::string, so the view is copied for the lookup.
    auto it = ids_.find(std::string(piece));
    if (it == ids_.end())
        return std::nullopt;
    return it->second;
}

const std::string& Tokenizer::bytes(int id) const {
    // Out-of-range ids, negatives included, get this shared empty string instead of an error. So
    // are the gap slots, which decode therefore skips silently.
    static const std::string empty;
    if (id < 0 || id >= size())
        return empty;
    return bytes_[static_cast<std::size_t>(id)];
}

std::string Tokenizer::decode(std::span<const int> ids, bool skipSpecial) const {
    std::string raw;
    for (int id : ids) {
        // isSpecial is false for out-of-range ids, so they fall through to bytes() and add
        // nothing.
        if (skipSpecial && isSpecial(id))
            continue;
        raw += bytes(id);
    }
    // The repair runs once on the joined bytes. A character whose bytes are split across two
    // tokens is valid here and kept; only bytes that are still broken get replaced.
    return sanitizeUtf8(raw);
}

}  // namespace plumo
