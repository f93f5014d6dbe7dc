#include "Sim/PreferencesFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "Sim/BinaryPropertyList.h"

namespace sim {

namespace fs = std::filesystem;
using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

std::filesystem::path suiteFilePath(const std::filesystem::path& home, std::string_view suite) {
    std::string file(suite);
    file += ".plist";
    return home / "Library" / "Group Containers" / std::string(suite) / "Library" / "Preferences" / file;
}

// ---------------------------------------------------------------------------------------------
// Values ↔ libplist nodes

namespace {

// Real preferences are shallow; the cap keeps a hostile file from exhausting the stack here.
constexpr int kMaxNesting = 512;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

std::optional<Value> fromNode(plist_t node, int depth);

std::optional<Value> dictionaryFromNode(plist_t node, int depth) {
    Dictionary dictionary;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    if (!iterator) return std::nullopt;
    bool complete = true;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (!item) {
            std::free(key);
            break;
        }
        auto value = fromNode(item, depth + 1);
        if (value && key) {
            // Writers usually sort keys, which makes the hint exact.
            dictionary.emplace_hint(dictionary.end(), key, std::move(*value));
        } else {
            complete = false;
        }
        std::free(key);
        if (!complete) break;
    }
    std::free(iterator);
    if (!complete) return std::nullopt;
    return Value(std::move(dictionary));
}

std::optional<Value> arrayFromNode(plist_t node, int depth) {
    Array array;
    array.reserve(plist_array_get_size(node));
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    if (!iterator) return std::nullopt;
    bool complete = true;
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (!item) break;
        auto value = fromNode(item, depth + 1);
        if (!value) {
            complete = false;
            break;
        }
        array.push_back(std::move(*value));
    }
    std::free(iterator);
    if (!complete) return std::nullopt;
    return Value(std::move(array));
}

std::optional<Value> fromNode(plist_t node, int depth) {
    if (depth > kMaxNesting) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // libplist 2.2 keeps every integer unsigned; a signed 64-bit one comes back by cast.
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double r = 0;
            plist_get_real_val(node, &r);
            return Value(r);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return Value(text ? std::string(text, static_cast<std::size_t>(length)) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
            return Value(bytes ? Data(bytes, bytes + length) : Data());
        }
        case PLIST_DATE: {
            // 2.2 gives the seconds truncated toward zero and the fraction without its sign. A
            // date beyond 32-bit seconds comes back as nonsense, seconds and fraction both the
            // lowest integer: it reads as that second, and is never written back
            // (isRepresentable).
            std::int32_t seconds = 0;
            std::int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            if (micros < 0 || micros > 999'999) micros = 0;
            double fraction = micros / 1e6;
            double total = seconds < 0 ? seconds - fraction : seconds + fraction;
            return Value(Date{total});
        }
        case PLIST_ARRAY:
            return arrayFromNode(node, depth);
        case PLIST_DICT:
            return dictionaryFromNode(node, depth);
        default:
            return std::nullopt;
    }
}

// Whether the bytes are UTF-8 without NUL: what libplist carries through unchanged.
bool isPlainUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x01 && c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        std::uint32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, lowest = 0x80, code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, lowest = 0x800, code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, lowest = 0x10000, code = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The text as libplist may take it: each byte that does not start a valid sequence, and each
// NUL, becomes U+FFFD.
std::string plainUtf8(std::string_view text) {
    if (isPlainUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4;
        if (c != 0 && i + length <= text.size() && isPlainUtf8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Whether every key, string and date of the value is written back as it was read.
bool isRepresentable(const Value& value, int depth = 0) {
    if (depth > kMaxNesting) return false;
    if (auto text = value.asString()) return isPlainUtf8(*text);
    if (auto date = value.asDate()) {
        // libplist 2.2 carries dates in 32-bit seconds; the lowest second is also what it makes
        // of any date beyond them.
        constexpr double lowest = std::numeric_limits<std::int32_t>::min();
        constexpr double beyondHighest = std::numeric_limits<std::int32_t>::max() + 1.0;
        return date->secondsSinceReferenceDate > lowest && date->secondsSinceReferenceDate < beyondHighest;
    }
    if (const Array* array = value.asArray()) {
        for (const Value& element : *array) {
            if (!isRepresentable(element, depth + 1)) return false;
        }
        return true;
    }
    if (const Dictionary* dictionary = value.asDictionary()) {
        for (const auto& [key, element] : *dictionary) {
            if (!isPlainUtf8(key) || !isRepresentable(element, depth + 1)) return false;
        }
    }
    return true;
}

// A date node holding exactly these seconds. libplist 2.2 makes dates only from whole seconds
// and microseconds, summed in a double that lands below the microsecond as often as not, so the
// node is read from a one-object binary property list instead: "bplist00", the date object, its
// offset and the trailer.
plist_t dateNode(double seconds) {
    std::array<char, 50> bytes{};
    std::memcpy(bytes.data(), "bplist00", 8);
    bytes[8] = '\x33';
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFFu);
    bytes[17] = 8;  // the offset table: the object at 8
    char* trailer = bytes.data() + 18;
    trailer[6] = 1;    // offset size
    trailer[7] = 1;    // reference size
    trailer[15] = 1;   // one object; the top object is the first
    trailer[31] = 17;  // where the offset table starts
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    if (node) return node;
    return plist_new_date(static_cast<std::int32_t>(seconds), 0);
}

// The seconds to write for a date. What the reader above gives back is the seconds truncated
// toward zero, then the microseconds of the rest: the double written lies half a microsecond
// into that microsecond, so that the reader's truncation lands on it again and a rewrite of
// the file never moves a date.
double carriedDateSeconds(double total) {
    if (!std::isfinite(total)) total = 0;
    double whole = std::trunc(total);
    double micros = std::round(std::abs(total - whole) * 1e6);
    if (micros >= 1e6) {
        whole += total < 0 ? -1 : 1;
        micros = 0;
    }
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (whole < lo) whole = lo, micros = 0;
    if (whole > hi) whole = hi, micros = 0;
    return whole + std::copysign((micros + 0.5) / 1e6, total);
}

plist_t toNode(const Value& value) {
    switch (value.type()) {
        case Value::Type::dictionary: {
            plist_t node = plist_new_dict();
            for (const auto& [key, element] : *value.asDictionary()) {
                plist_dict_set_item(node, plainUtf8(key).c_str(), toNode(element));
            }
            return node;
        }
        case Value::Type::array: {
            plist_t node = plist_new_array();
            for (const auto& element : *value.asArray()) plist_array_append_item(node, toNode(element));
            return node;
        }
        case Value::Type::string:
            return plist_new_string(plainUtf8(*value.asString()).c_str());
        case Value::Type::boolean:
            return plist_new_bool(*value.asBoolean() ? 1 : 0);
        case Value::Type::integer:
            return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
        case Value::Type::real:
            return plist_new_real(*value.asReal());
        case Value::Type::data: {
            const Data& data = *value.asData();
            return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
        }
        case Value::Type::date:
            return dateNode(carriedDateSeconds(value.asDate()->secondsSinceReferenceDate));
    }
    return plist_new_string("");
}

// Binary property lists, read just far enough to see every dictionary's keys: libplist 2.2
// asserts, and so ends the process, when it hands out a key with a NUL character in it.
class BinaryKeyScan {
public:
    explicit BinaryKeyScan(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
        constexpr std::size_t kTrailerSize = 32;
        if (size_ < 8 + kTrailerSize) return;
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        table_ = bigEndian(trailer + 24, 8);
        isValid_ = offsetSize_ > 0 && offsetSize_ <= 8 && refSize_ > 0 && refSize_ <= 8 && table_ < size_ &&
                   objects_ <= (size_ - table_) / offsetSize_;
    }

    // Whether some dictionary has a key (an ASCII or UTF-16 string object) with a NUL in it.
    // Anything out of bounds is passed over: libplist refuses it on its own.
    bool hasKeyWithNul() const {
        if (!isValid_) return false;
        for (std::uint64_t i = 0; i < objects_; ++i) {
            auto offset = objectAt(i);
            if (!offset || (data_[*offset] & 0xF0u) != 0xD0u) continue;
            std::uint64_t keys = 0;
            auto count = countAt(*offset, keys);
            if (!count || *count > (size_ - keys) / refSize_) continue;
            for (std::uint64_t k = 0; k < *count; ++k) {
                if (isTextWithNul(objectAt(bigEndian(data_ + keys + k * refSize_, refSize_)))) return true;
            }
        }
        return false;
    }

private:
    static std::uint64_t bigEndian(const unsigned char* at, unsigned width) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value = (value << 8) | at[i];
        return value;
    }

    std::optional<std::uint64_t> objectAt(std::uint64_t ref) const {
        if (ref >= objects_) return std::nullopt;
        std::uint64_t offset = bigEndian(data_ + table_ + ref * offsetSize_, offsetSize_);
        if (offset >= size_) return std::nullopt;
        return offset;
    }

    // An object's count from its marker's low nibble, or from the integer object after it when
    // the nibble is 0xF; `start` becomes where its content begins.
    std::optional<std::uint64_t> countAt(std::uint64_t offset, std::uint64_t& start) const {
        const unsigned nibble = data_[offset] & 0x0Fu;
        start = offset + 1;
        if (nibble != 0x0F) return nibble;
        if (start >= size_ || (data_[start] & 0xF0u) != 0x10u || (data_[start] & 0x0Fu) > 4) return std::nullopt;
        const unsigned width = 1u << (data_[start] & 0x0Fu);
        if (width > size_ - start - 1) return std::nullopt;
        // A 16-byte integer counts by its low eight bytes, as libplist reads it.
        const unsigned skipped = width > 8 ? width - 8 : 0;
        const std::uint64_t count = bigEndian(data_ + start + 1 + skipped, width - skipped);
        start += 1 + width;
        return count;
    }

    bool isTextWithNul(std::optional<std::uint64_t> offset) const {
        if (!offset) return false;
        const unsigned marker = data_[*offset] & 0xF0u;
        if (marker != 0x50u && marker != 0x60u) return false;
        std::uint64_t text = 0;
        auto length = countAt(*offset, text);
        const std::uint64_t unit = marker == 0x50u ? 1 : 2;
        if (!length || *length > (size_ - text) / unit) return false;
        for (std::uint64_t c = 0; c < *length; ++c) {
            const unsigned char* at = data_ + text + c * unit;
            if (at[0] == 0 && (unit == 1 || at[1] == 0)) return true;
        }
        return false;
    }

    const unsigned char* data_;
    std::size_t size_;
    bool isValid_ = false;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t table_ = 0;
};

}  // namespace

std::optional<platform::Value> parsePropertyList(std::string_view bytes, FileFormat* format) {
    // libplist takes a 32-bit length, and reads nothing sensible from fewer than a few bytes.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (plist_is_binary(bytes.data(), length) && BinaryKeyScan(bytes).hasKeyWithNul()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), length, &raw);
    Node root(raw);
    if (!root) return std::nullopt;
    auto value = fromNode(root.get(), 0);
    if (value && format) *format = plist_is_binary(bytes.data(), length) ? FileFormat::binary : FileFormat::xml;
    return value;
}

std::string serializePropertyList(const platform::Value& value, FileFormat format) {
    // libplist's binary writer takes time with the square of the objects: ours is linear.
    if (format == FileFormat::binary) return writeBinaryPropertyList(value, {&plainUtf8, &carriedDateSeconds});
    Node root(toNode(value));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    std::string out;
    plist_to_xml(root.get(), &buffer, &length);
    if (buffer) out.assign(buffer, length);
    plist_to_xml_free(buffer);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The file

namespace {

const std::shared_ptr<const Dictionary>& emptyDictionary() {
    static const auto empty = std::make_shared<const Dictionary>();
    return empty;
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, telling whether the close reported an error.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

bool readAll(int fd, std::size_t sizeHint, std::string& out) {
    out.clear();
    out.resize(sizeHint + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t got = ::read(fd, out.data() + used, out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The exclusive lock every writer of the file takes. It sits in its own file because the
// property list itself is replaced by rename, and a lock on a replaced inode guards nothing.
FileDescriptor lockFile(const fs::path& file) {
    fs::path lockPath = file;
    lockPath += ".lock";
    FileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return {};
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return {};
    }
    return fd;
}

std::string temporaryPrefix(const fs::path& file) {
    std::string prefix = ".";
    prefix += file.filename().string();
    prefix += '.';
    return prefix;
}
constexpr std::size_t kTemporarySuffixLength = 6;  // mkstemp's XXXXXX

// Under the lock no other writer has a temporary file open, so any left is from a writer that
// was killed mid-write.
void removeAbandonedTemporaries(const fs::path& file) {
    DIR* folder = ::opendir(file.parent_path().c_str());
    if (!folder) return;
    const std::string prefix = temporaryPrefix(file);
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix)) {
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

}  // namespace

struct PreferencesFile::Current {
    bool exists = false;
    std::shared_ptr<const Dictionary> values = emptyDictionary();
    FileFormat format = FileFormat::binary;
    mode_t mode = 0600;
};

PreferencesFile::PreferencesFile(std::filesystem::path path) : path_(std::move(path)) {
    cached_.values = emptyDictionary();
}

namespace {

template <class Stamp>
Stamp stampOf(const struct stat& st) {
    Stamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return stamp;
}

struct Loaded {
    std::shared_ptr<const Dictionary> values;  // null: the bytes do not parse to a dictionary
    FileFormat format = FileFormat::binary;
};

Loaded load(int fd, const struct stat& st) {
    Loaded loaded;
    std::string bytes;
    if (!S_ISREG(st.st_mode) || !readAll(fd, static_cast<std::size_t>(st.st_size), bytes)) return loaded;
    auto value = parsePropertyList(bytes, &loaded.format);
    if (value) loaded.values = value->dictionaryRef();
    return loaded;
}

}  // namespace

void PreferencesFile::remember(std::optional<Stamp> stamp, Content content, std::optional<FileFormat> format) {
    stamp_ = stamp;
    cached_ = std::move(content);
    cachedFormat_ = format;
}

PreferencesFile::Content PreferencesFile::read() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (stamp_ != Stamp{}) remember(Stamp{}, Content{emptyDictionary(), true});
            return cached_;
        }
        remember(std::nullopt, Content{emptyDictionary(), false});
        return cached_;
    }
    if (stamp_ && *stamp_ == stampOf<Stamp>(st)) return cached_;

    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        bool missing = errno == ENOENT;
        remember(missing ? std::optional<Stamp>(Stamp{}) : std::nullopt, Content{emptyDictionary(), missing});
        return cached_;
    }
    // The stamp of the file actually read: it may have been replaced since the stat.
    if (::fstat(fd.get(), &st) != 0) {
        remember(std::nullopt, Content{emptyDictionary(), false});
        return cached_;
    }
    Loaded loaded = load(fd.get(), st);
    if (loaded.values) {
        remember(stampOf<Stamp>(st), Content{std::move(loaded.values), true}, loaded.format);
    } else {
        remember(stampOf<Stamp>(st), Content{emptyDictionary(), false});
    }
    return cached_;
}

WriteResult PreferencesFile::readCurrent(Current& current) {
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) return WriteResult::failed;
        current = Current{};
        remember(Stamp{}, Content{emptyDictionary(), true});
        return WriteResult::written;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return WriteResult::failed;
    current.exists = true;
    current.mode = st.st_mode & 07777;
    // The file as this process last read or wrote it (the lock keeps it so): the tree in hand
    // is its content, and a capture after a capture parses nothing.
    if (stamp_ && *stamp_ == stampOf<Stamp>(st) && cached_.readable && cachedFormat_) {
        current.values = cached_.values;
        current.format = *cachedFormat_;
        return isRepresentable(Value(current.values)) ? WriteResult::written : WriteResult::unrepresentable;
    }
    Loaded loaded = load(fd.get(), st);
    if (!loaded.values) {
        remember(stampOf<Stamp>(st), Content{emptyDictionary(), false});
        return WriteResult::unreadable;
    }
    const bool representable = isRepresentable(Value(loaded.values));
    current.values = loaded.values;
    current.format = loaded.format;
    remember(stampOf<Stamp>(st), Content{std::move(loaded.values), true}, loaded.format);
    // libplist would write such text as U+FFFD, changing what another process stored.
    return representable ? WriteResult::written : WriteResult::unrepresentable;
}

WriteResult PreferencesFile::replace(const Current& current, std::shared_ptr<const Dictionary> values) {
    std::string bytes = serializePropertyList(Value(values), current.format);
    if (bytes.empty()) return WriteResult::failed;

    const fs::path folder = path_.parent_path();
    std::string temporary = (folder / temporaryPrefix(path_)).string() + std::string(kTemporarySuffixLength, 'X');
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return WriteResult::failed;
    auto abandon = [&] {
        ::unlink(temporary.c_str());
        return WriteResult::failed;
    };
    struct stat st {};
    if (::fchmod(fd.get(), current.mode) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
        ::fstat(fd.get(), &st) != 0 || !fd.close()) {
        return abandon();
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return abandon();
    // The rename itself is durable only once the folder is.
    if (FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());

    remember(stampOf<Stamp>(st), Content{std::move(values), true}, current.format);
    return WriteResult::written;
}

WriteResult PreferencesFile::merge(const KeyChanges& changes) {
    // Called from inside modify's change, the lock below would wait on itself.
    if (insideChange_) return WriteResult::failed;
    std::error_code error;
    fs::create_directories(path_.parent_path(), error);
    if (error) return WriteResult::failed;
    FileDescriptor lock = lockFile(path_);
    if (!lock) return WriteResult::failed;

    Current current;
    if (auto result = readCurrent(current); result != WriteResult::written) return result;
    removeAbandonedTemporaries(path_);

    Dictionary updated = *current.values;
    bool changed = false;
    for (const auto& [key, change] : changes) {
        auto it = updated.find(key);
        if (!change) {
            if (it != updated.end()) {
                updated.erase(it);
                changed = true;
            }
        } else if (it == updated.end()) {
            updated.emplace(key, *change);
            changed = true;
        } else if (!(it->second == *change)) {
            it->second = *change;
            changed = true;
        }
    }
    if (!changed) return WriteResult::written;
    return replace(current, std::make_shared<const Dictionary>(std::move(updated)));
}

WriteResult PreferencesFile::modify(std::string_view key, const platform::ValueChange& change,
                                    platform::ModifyResult* outcome) {
    auto finish = [outcome](WriteResult result, platform::ModifyResult modifyResult) {
        if (outcome) *outcome = modifyResult;
        return result;
    };
    if (insideChange_) return finish(WriteResult::failed, platform::ModifyResult::failed);
    std::error_code error;
    fs::create_directories(path_.parent_path(), error);
    if (error) return finish(WriteResult::failed, platform::ModifyResult::failed);
    FileDescriptor lock = lockFile(path_);
    if (!lock) return finish(WriteResult::failed, platform::ModifyResult::failed);

    Current current;
    if (auto result = readCurrent(current); result != WriteResult::written) {
        return finish(result, platform::ModifyResult::failed);
    }
    removeAbandonedTemporaries(path_);

    const Value* existing = platform::find(*current.values, key);
    std::optional<Value> next;
    {
        insideChange_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{insideChange_};
        next = change ? change(existing) : std::nullopt;
    }
    if (!next) return finish(WriteResult::written, platform::ModifyResult::unchanged);
    if (existing && *existing == *next) return finish(WriteResult::written, platform::ModifyResult::written);

    Dictionary updated = *current.values;
    updated.insert_or_assign(std::string(key), std::move(*next));
    WriteResult result = replace(current, std::make_shared<const Dictionary>(std::move(updated)));
    return finish(result,
                  result == WriteResult::written ? platform::ModifyResult::written : platform::ModifyResult::failed);
}

}  // namespace sim
