#include "Sim/PreferencesFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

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
            // 2.2 gives the seconds truncated toward zero and the fraction without its sign.
            std::int32_t seconds = 0;
            std::int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            double fraction = std::abs(micros) / 1e6;
            double total = seconds < 0 ? seconds - fraction : seconds + fraction;
            return Value(Date{total});
        }
        case PLIST_ARRAY: return arrayFromNode(node, depth);
        case PLIST_DICT: return dictionaryFromNode(node, depth);
        default: return std::nullopt;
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
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) length = 3;
        else if (c >= 0xF0 && c <= 0xF4) length = 4;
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
        case Value::Type::string: return plist_new_string(plainUtf8(*value.asString()).c_str());
        case Value::Type::boolean: return plist_new_bool(*value.asBoolean() ? 1 : 0);
        case Value::Type::integer: return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
        case Value::Type::real: return plist_new_real(*value.asReal());
        case Value::Type::data: {
            const Data& data = *value.asData();
            return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
        }
        case Value::Type::date: {
            // libplist takes whole seconds and microseconds, each 32 bits wide.
            double total = value.asDate()->secondsSinceReferenceDate;
            if (!std::isfinite(total)) total = 0;
            double seconds = std::floor(total);
            auto micros = static_cast<std::int64_t>(std::llround((total - seconds) * 1e6));
            if (micros >= 1'000'000) {
                seconds += 1;
                micros -= 1'000'000;
            }
            constexpr double lo = std::numeric_limits<std::int32_t>::min();
            constexpr double hi = std::numeric_limits<std::int32_t>::max();
            if (seconds < lo) seconds = lo, micros = 0;
            if (seconds > hi) seconds = hi, micros = 0;
            return plist_new_date(static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(micros));
        }
    }
    return plist_new_string("");
}

}  // namespace

std::optional<platform::Value> parsePropertyList(std::string_view bytes, FileFormat* format) {
    // libplist takes a 32-bit length, and reads nothing sensible from fewer than a few bytes.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), length, &raw);
    Node root(raw);
    if (!root) return std::nullopt;
    auto value = fromNode(root.get(), 0);
    if (value && format) *format = plist_is_binary(bytes.data(), length) ? FileFormat::binary : FileFormat::xml;
    return value;
}

std::string serializePropertyList(const platform::Value& value, FileFormat format) {
    Node root(toNode(value));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    std::string out;
    if (format == FileFormat::binary) {
        plist_to_bin(root.get(), &buffer, &length);
        if (buffer) out.assign(buffer, length);
        plist_to_bin_free(buffer);
    } else {
        plist_to_xml(root.get(), &buffer, &length);
        if (buffer) out.assign(buffer, length);
        plist_to_xml_free(buffer);
    }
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

void PreferencesFile::remember(std::optional<Stamp> stamp, Content content) {
    stamp_ = stamp;
    cached_ = std::move(content);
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
        remember(stampOf<Stamp>(st), Content{std::move(loaded.values), true});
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
    Loaded loaded = load(fd.get(), st);
    if (!loaded.values) {
        remember(stampOf<Stamp>(st), Content{emptyDictionary(), false});
        return WriteResult::unreadable;
    }
    current.exists = true;
    current.values = loaded.values;
    current.format = loaded.format;
    current.mode = st.st_mode & 07777;
    remember(stampOf<Stamp>(st), Content{std::move(loaded.values), true});
    return WriteResult::written;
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

    remember(stampOf<Stamp>(st), Content{std::move(values), true});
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
    return finish(result, result == WriteResult::written ? platform::ModifyResult::written
                                                         : platform::ModifyResult::failed);
}

}  // namespace sim
