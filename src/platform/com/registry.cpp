// Editing the registry document and writing it out as text.
#include "platform/com/registry.h"

namespace kvx::com {

namespace {

using kvxcps::detail::foldCase;

void appendQuoted(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative, pass the test below 0x20
        // and index kHex out of range; as unsigned it is 195 and is copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    // substr clamps the length, so an s shorter than prefix compares unequal and is not read past
    // its end.
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

HRESULT Registry::createKey(std::string_view path)
{
    // Checked before ensureKey, so a malformed path leaves the document as it was.
    if (!validKeyPath(path)) return E_INVALIDARG;
    ensureKey(path);
    return S_OK;
}

HRESULT Registry::setDefaultValue(std::string_view path, std::string_view data)
{
    if (!validKeyPath(path)) return E_INVALIDARG;
    ensureKey(path).defaultValue = std::string(data);
    return S_OK;
}

HRESULT Registry::setValue(std::string_view path, std::string_view name, std::string_view data)
{
    if (name.empty()) return setDefaultValue(path, data);
    if (!validKeyPath(path)) return E_INVALIDARG;
    // Names that fold alike share one entry: a second set replaces the data and keeps the stored
    // name.
    auto [it, inserted] = ensureKey(path).values.try_emplace(foldCase(name));
    if (inserted) it->second.name = std::string(name);  // the first spelling stays, as for keys
    it->second.data = std::string(data);
    return S_OK;
}

void Registry::deleteTree(std::string_view path)
{
    const std::string folded = foldCase(path);
    keys_.erase(folded);
    // The trailing backslash keeps siblings out: deleting a\b removes a\b\c but leaves a\bc.
    const std::string below = folded + "\\";
    // Keys sharing a prefix are adjacent in the ordered map, so the first mismatch ends the
    // subtree.
    auto it = keys_.lower_bound(below);
    while (it != keys_.end() && startsWith(it->first, below)) it = keys_.erase(it);
}

bool Registry::isLeaf(std::string_view path) const
{
    const std::string below = foldCase(path) + "\\";
    const auto it = keys_.lower_bound(below);
    // The first key at or after the prefix decides; a path with no key and nothing below it also
    // gives true.
    return it == keys_.end() || !startsWith(it->first, below);
}

std::string Registry::serialize() const
{
    std::string out =
        "# kvxcps registry: one [key] line per key, then its values, @ for the default value.\n"
        "# Inside quotes, \\\\ \\\" \\n \\r \\t and \\xHH stand for bytes.\n";
    // readAndEdit compares this text before and after an edit to detect a change, so the output
    // must depend on the keys and values alone.
    for (const auto& [folded, key] : keys_) {
        out += "\n[";
        out += key.path;
        out += "]\n";
        // A default value set to empty text is written as @ = "", while an unset one gets no line.
        if (key.defaultValue) {
            out += "@ = ";
            appendQuoted(out, *key.defaultValue);
            out.push_back('\n');
        }
        for (const auto& [foldedName, value] : key.values) {
            appendQuoted(out, value.name);
            out += " = ";
            appendQuoted(out, value.data);
            out.push_back('\n');
        }
    }
    return out;
}

std::string registryFilePath()
{
    return kvxcps::detail::registryPath();
}

}  // namespace kvx::com
