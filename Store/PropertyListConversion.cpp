#include "Store/PropertyListConversion.h"

#include <plist/plist.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "Store/BinaryPropertyListReader.h"
#include "Store/LibplistTree.h"
#include "Store/PropertyListReading.h"

namespace store {

namespace {

using detail::kMaxNesting;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Whether the text of an XML integer is one that libplist 2.2 reads exactly: decimal, within
// signed or unsigned 64 bits. Beyond them it reads the nearest limit, and other forms it reads
// as something else again.
bool isCarriedXmlInteger(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return text.size() < limit.size() || (text.size() == limit.size() && text <= limit);
}

// XML property lists, read just far enough to count how deep elements nest (libplist's parser
// and its tree recurse per level) and to see integers it would not read exactly. One pass, no
// recursion.
struct XmlScan {
    bool isShallow = true;
    std::string uncarried;  // the first integer libplist would not read exactly
};

XmlScan scanXml(std::string_view text) {
    // Containers below the top one, plus the plist element, the top container and a leaf.
    constexpr std::size_t kMaxElementDepth = kMaxNesting + 3;
    XmlScan scan;
    std::size_t depth = 0;
    std::size_t at = 0;
    auto skipTo = [&](std::string_view end, std::size_t from) {
        const std::size_t found = text.find(end, from);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            skipTo("-->", at + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            skipTo("]]>", at + 9);
        } else if (rest.starts_with("<?")) {
            skipTo("?>", at + 2);
        } else if (rest.starts_with("<!")) {
            skipTo(">", at + 2);
        } else {
            const std::size_t end = text.find('>', at);
            if (end == std::string_view::npos) break;
            const std::string_view tag = text.substr(at + 1, end - at - 1);
            at = end + 1;
            if (tag.starts_with('/')) {
                if (depth > 0) --depth;
                continue;
            }
            const bool isEmpty = tag.ends_with('/');
            const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            if (name == "integer" && scan.uncarried.empty()) {
                const std::size_t close = text.find('<', at);
                const std::string_view content =
                    isEmpty ? std::string_view()
                            : text.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
                if (!isCarriedXmlInteger(content)) {
                    scan.uncarried = "the integer " + std::string(content.substr(0, 48)) +
                                     (content.size() > 48 ? "..." : "") + " (not a decimal within 64 bits)";
                }
            }
            if (!isEmpty && ++depth > kMaxElementDepth) {
                scan.isShallow = false;
                return scan;
            }
        }
    }
    return scan;
}

ParsedPropertyList parse(std::string_view bytes, bool direct) {
    ParsedPropertyList parsed;
    // libplist takes a 32-bit length, and reads nothing sensible from fewer than a few bytes.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return parsed;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const bool isBinary = plist_is_binary(bytes.data(), length) != 0;
    if (isBinary) {
        detail::BinaryScan scan = detail::scanBinaryPropertyList(bytes);
        if (!scan.isSafe) return parsed;
        // Whichever reader reads the file, what no reading carries is never written back.
        parsed.uncarried = std::move(scan.uncarried);
    } else {
        XmlScan scan = scanXml(bytes);
        if (!scan.isShallow) return parsed;
        parsed.uncarried = std::move(scan.uncarried);
    }
    detail::Reading reading;
    if (isBinary && direct) {
        if (auto value = detail::readBinaryPropertyListDirectly(bytes, reading)) {
            parsed.value = std::move(value);
            parsed.format = FileFormat::binary;
            if (parsed.uncarried.empty()) parsed.uncarried = std::move(reading.uncarried);
            return parsed;
        }
        reading = detail::Reading{};
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), length, &raw);
    Node root(raw);
    if (!root) return parsed;
    parsed.value = detail::valueFromNode(root.get(), reading);
    parsed.format = isBinary ? FileFormat::binary : FileFormat::xml;
    if (parsed.uncarried.empty()) parsed.uncarried = std::move(reading.uncarried);
    return parsed;
}

}  // namespace

ParsedPropertyList parsePropertyListExactly(std::string_view bytes) { return parse(bytes, true); }

ParsedPropertyList parsePropertyListThroughLibplist(std::string_view bytes) { return parse(bytes, false); }

std::optional<platform::Value> parsePropertyList(std::string_view bytes, FileFormat* format) {
    ParsedPropertyList parsed = parsePropertyListExactly(bytes);
    if (parsed.value && format) *format = parsed.format;
    return std::move(parsed.value);
}

std::string uncarriedValueIn(const platform::Value& value) { return detail::firstUncarriedIn(value); }

std::string serializePropertyList(const platform::Value& value, FileFormat format) {
    // libplist's binary writer takes time with the square of the objects: ours is linear.
    if (format == FileFormat::binary) {
        return writeBinaryPropertyList(value, {&detail::plainUtf8, &detail::carriedDateSeconds});
    }
    Node root(detail::nodeFromValue(value));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    std::string out;
    plist_to_xml(root.get(), &buffer, &length);
    if (buffer) out.assign(buffer, length);
    plist_to_xml_free(buffer);
    return out;
}

}  // namespace store
