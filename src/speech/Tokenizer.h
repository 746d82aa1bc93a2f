#pragma once

#include "platform/Error.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plumo {

// The vocabulary of a byte-level BPE tokenizer (tokenizer.json), used to turn
// token ids back into text and to find special tokens by name. Vocabulary
// pieces spell bytes with the printable stand-in characters of byte-level BPE;
// added tokens ("<|endoftext|>") are literal text.
class Tokenizer {
  public:
    static Result<Tokenizer> parse(std::string_view json);
    static Result<Tokenizer> load(const std::filesystem::path& file);

    // One past the largest id.
    int size() const { return static_cast<int>(bytes_.size()); }
    // The id of a piece as written in the file ("Ġhello", "<|en|>").
    std::optional<int> tokenId(std::string_view piece) const;
    bool isSpecial(int id) const { return id >= 0 && id < size() && special_[static_cast<std::size_t>(id)]; }
    // The ids of every token marked special.
    const std::vector<int>& specialIds() const { return specialIds_; }

    // The text of a sequence: the tokens' bytes joined, special tokens left out
    // when `skipSpecial`, and bytes that do not form valid UTF-8 (a character cut
    // off at the end) replaced by U+FFFD.
    std::string decode(std::span<const int> ids, bool skipSpecial = true) const;
    // The raw bytes of one token (possibly part of a character).
    const std::string& bytes(int id) const;

  private:
    std::vector<std::string> bytes_;
    std::vector<bool> special_;
    std::vector<int> specialIds_;
    std::unordered_map<std::string, int> ids_;
};

// Replaces every invalid UTF-8 sequence of `text` by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// The printable stand-in of each byte in byte-level BPE, as UTF-8 ("Ġ" for a blank).
std::string byteLevelPiece(std::string_view bytes);

}  // namespace plumo
