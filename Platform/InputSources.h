// Keyboard input sources: the current one, enabled ones filtered by properties, selection and
// property reads. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Value.h"

namespace platform {

// An owning handle to one input source (TISInputSourceRef); released with the last handle.
class InputSource {
public:
    virtual ~InputSource() = default;
};
using InputSourceRef = std::shared_ptr<const InputSource>;
using InputSourceList = std::vector<InputSourceRef>;

// The property names a backend answers to (the platform's kTISProperty... keys), and the values
// of the type and category properties.
namespace inputsource {
inline constexpr std::string_view identifier = "TISPropertyInputSourceID";
inline constexpr std::string_view localizedName = "TISPropertyLocalizedName";
inline constexpr std::string_view type = "TISPropertyInputSourceType";
inline constexpr std::string_view category = "TISPropertyInputSourceCategory";
inline constexpr std::string_view languages = "TISPropertyInputSourceLanguages";
inline constexpr std::string_view isEnabled = "TISPropertyInputSourceIsEnabled";
inline constexpr std::string_view isSelectCapable = "TISPropertyInputSourceIsSelectCapable";
inline constexpr std::string_view isEnableCapable = "TISPropertyInputSourceIsEnableCapable";

inline constexpr std::string_view typeKeyboardLayout = "TISTypeKeyboardLayout";
inline constexpr std::string_view typeInputMethod = "TISTypeKeyboardInputMethodWithoutModes";
inline constexpr std::string_view categoryKeyboard = "TISCategoryKeyboardInputSource";
}  // namespace inputsource

// The field a selection reached, where a platform keeps a source per field; null where the
// source is the whole session's.
using FieldRef = std::shared_ptr<const void>;

class InputSources {
public:
    virtual ~InputSources() = default;
    // TISCopyCurrentKeyboardInputSource; null when there is none.
    virtual InputSourceRef currentKeyboardInputSource() = 0;
    // TISCreateInputSourceList: sources whose properties match every entry of the filter, in
    // the platform's order; only enabled ones unless includeAllInstalled. Absent when the
    // platform cannot produce a list.
    virtual std::optional<InputSourceList> inputSourceList(const Dictionary& filter, bool includeAllInstalled) = 0;
    // TISSelectInputSource; the platform's status code (0 for success).
    virtual int selectInputSource(const InputSourceRef& source) = 0;
    // Some platforms keep a source per field and select for the focused one only (fcitx5 by
    // default); on macOS and under IBus the source is the session's. The focused field, for a
    // later selection that must reach it: null where sources are not per field. Cheap: it
    // never waits for the platform. Main queue.
    virtual FieldRef focusedField() { return nullptr; }
    // A selection for `field` (from focusedField()), which need not have the focus any more:
    // where it has not, the platform selects when the field has it again. With a null field,
    // as selectInputSource(source).
    virtual int selectInputSource(const InputSourceRef& source, const FieldRef& field) {
        (void)field;
        return selectInputSource(source);
    }
    // TISGetInputSourceProperty by property name ("TISPropertyInputSourceID", ...).
    virtual std::optional<Value> property(const InputSourceRef& source, std::string_view propertyName) = 0;
    // The identifier of the platform's plain US layout, the one that types ASCII punctuation:
    // "com.apple.keylayout.ABC" on macOS, "xkb:us::eng" under IBus. Fixed for the backend's life.
    virtual const std::string& plainLayoutID() const = 0;
    // The current keyboard input source's identifier (its "TISPropertyInputSourceID"); null when
    // there is no current source or it has none. Every key reads it: the text lives as long as
    // the backend, so a reader keeps the pointer and compares without a copy. This default
    // reads the property and keeps each identifier once; a backend that holds its sources'
    // identifiers hands out its own.
    virtual const std::string* currentInputSourceID();

private:
    // The identifiers the default has handed out, at stable addresses.
    std::set<std::string, std::less<>> identifiers_;
};

InputSources& inputSources();

}  // namespace platform
