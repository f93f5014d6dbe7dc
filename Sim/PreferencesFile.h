// One preferences suite's property-list file, as every process that shares it sees it. Used by
// the simulated desktop and by programs that play another process's part. Not thread-safe: one
// instance per thread; processes coordinate through the file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.h"
#include "Platform/Value.h"

namespace sim {

// "<home>/Library/Group Containers/<suite>/Library/Preferences/<suite>.plist", the path macOS
// uses for an application-group suite.
std::filesystem::path suiteFilePath(const std::filesystem::path& home, std::string_view suite);

enum class FileFormat { binary, xml };

// Property-list bytes ↔ values, through libplist. Absent when the bytes do not parse or hold a
// type a value cannot carry (a keyed-archive UID). Text that is not UTF-8, and NUL characters,
// are written as U+FFFD, because libplist would garble or cut them. Dates carry microseconds in
// binary and whole seconds in XML; one between -1 and 0 seconds reads back positive (libplist
// 2.2 hands out the seconds and a fraction without its sign).
std::optional<platform::Value> parsePropertyList(std::string_view bytes, FileFormat* format = nullptr);
// Empty when libplist produces nothing.
std::string serializePropertyList(const platform::Value& value, FileFormat format);

// Changes to merge: a value to store, or nothing to remove the key.
using KeyChanges = std::map<std::string, std::optional<platform::Value>, std::less<>>;

enum class WriteResult {
    written,     // the file holds the result (also when there was nothing to change)
    unreadable,  // the file exists but does not parse: it is left byte-identical
    // The file parses but holds what a rewrite could not carry (text that is not UTF-8 or has
    // NUL characters, a date beyond 32-bit seconds): it is left byte-identical rather than have
    // another process's values altered.
    unrepresentable,
    failed  // the file or its folder could not be written
};

class PreferencesFile {
public:
    explicit PreferencesFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The file's content. Revalidated with one stat: unchanged files are not read again, and a
    // change another process made is seen at once. A missing file reads as empty; one that
    // does not parse reads as empty with readable false.
    struct Content {
        std::shared_ptr<const platform::Dictionary> values;
        bool readable = true;
    };
    Content read();

    // Merges the changes into the file's current content under an exclusive lock on
    // "<file>.lock" and replaces the file atomically (temporary file, fsync, rename, fsync of
    // the folder), keeping its mode and format; a new file is binary with mode 0600, its folders
    // are created. Changes that leave the content as it is write nothing. A file that does not
    // parse, or whose text a rewrite would alter, is never written.
    WriteResult merge(const KeyChanges& changes);

    // One guarded read-modify-write of a key under the same lock, against the file as it is
    // now: the change gets the key's current value (null when absent) and gives the new one, or
    // nothing to leave the file untouched. It runs under the lock, so it must not write this
    // file itself (such a write fails rather than wait for ever).
    WriteResult modify(std::string_view key, const platform::ValueChange& change, platform::ModifyResult* outcome);

private:
    struct Current;
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    WriteResult readCurrent(Current& current);
    WriteResult replace(const Current& current, std::shared_ptr<const platform::Dictionary> values);
    void remember(std::optional<Stamp> stamp, Content content, std::optional<FileFormat> format = std::nullopt);

    std::filesystem::path path_;
    // The stamp of what cached_ holds; a missing file has the default stamp (size -1).
    std::optional<Stamp> stamp_;
    Content cached_;
    // The format of the file cached_ came from, when it came from one.
    std::optional<FileFormat> cachedFormat_;
    bool insideChange_ = false;
};

}  // namespace sim
