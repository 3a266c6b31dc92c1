#pragma once
// String operations of the report templates.
#include <string>

namespace reports {

// Removes space, tab, CR, LF, VT and FF at one end, in place.
void TrimLeftText(std::string& text);
void TrimRightText(std::string& text);
void TrimText(std::string& text);
// Replaces the first occurrence; 1, or 0 when there is none.
int ReplaceFirst(std::string& text, const std::string& find, const std::string& replacement);
// Replaces every occurrence, scanning forward (a replacement is not searched again).
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement);
// The text between the first `open` and the first `close` (tags excluded)
// when both occur and `open` ends before `close` starts.
bool TextBetween(const std::string& text, const std::string& open, const std::string& close,
                 std::string& between);
// & < > " ' as entities.
std::string EscapeHtml(const std::string& text);
// Reads a whole template: 0 when it cannot be opened or read, is empty or is
// longer than maxBytes.
int ReadTemplate(const std::string& path, size_t maxBytes, std::string& text);

} // namespace reports
