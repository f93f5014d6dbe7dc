// Text as a property list carries it: valid UTF-8 without NUL characters. Checked and mended
// with ICU's UTF-8 decoder. No state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace store {

// Whether the text is valid UTF-8 and holds no NUL.
bool isCarriableText(std::string_view text);

// The text with each byte that does not start a valid sequence, and each NUL, made U+FFFD
// (text longer than 2^31 bytes, which no property list holds, is one U+FFFD).
std::string carriableText(std::string_view text);

}  // namespace store
