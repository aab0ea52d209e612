/*
 * Escapes text in one pass over the input, so the ampersands it writes are never escaped again.
 */
#include "common/markup.h"

namespace kvx::test {

std::string EscapeMarkup(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            // Text already escaped gains another level: &lt; becomes &amp;lt;.
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kvx::test
