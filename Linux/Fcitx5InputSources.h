// The input sources of the Linux desktop under fcitx5: the input methods of fcitx5's current
// group, over its controller on the session bus. Main queue only (as the contract), except
// probe().
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/InputSources.h"

namespace linuxdesktop {

// One input method as fcitx5 describes it (AvailableInputMethods).
struct Fcitx5Method {
    std::string name;      // "pinyin", "keyboard-us": the source's identifier
    std::string label;     // "Pinyin", "English (US)"
    std::string language;  // "zh_CN", "en"
    bool operator==(const Fcitx5Method&) const = default;
};

// What fcitx5 said of its methods: every installed one, and the current group's, in its order.
struct Fcitx5Methods {
    std::vector<Fcitx5Method> installed;
    std::vector<std::string> group;
};

class Fcitx5InputSources : public platform::InputSources {
public:
    // Each call to fcitx5 waits at most this long; one that does not answer in time is left
    // alone for a moment, or until its name changes hands.
    static constexpr std::chrono::milliseconds callTimeout{250};
    static constexpr std::string_view usLayoutID = "keyboard-us";
    static constexpr const char* serviceName = "org.fcitx.Fcitx5";

    // `sessionBus` gives the session bus connection (null while there is none); fcitx5's name
    // on it is watched from the main context: a framework that leaves is said once, its methods
    // forgotten, and served again when it is back. No call starts fcitx5.
    explicit Fcitx5InputSources(std::function<GDBusConnection*()> sessionBus);
    ~Fcitx5InputSources() override;
    Fcitx5InputSources(const Fcitx5InputSources&) = delete;
    Fcitx5InputSources& operator=(const Fcitx5InputSources&) = delete;

    // Absent when fcitx5's controller answers on `bus`; otherwise what is missing and what to
    // install or start. Any thread.
    static std::optional<std::string> probe(GDBusConnection* bus);

    // fcitx5's method of the focused field (CurrentInputMethod, one call); null with no field
    // focused. While the cached-read handler answers true, the method last read or selected,
    // without a call: fcitx5 tells no other process of a switch, so only a read whose answer
    // changes nothing may take it. Main queue.
    platform::InputSourceRef currentKeyboardInputSource() override;
    void setCachedReadHandler(std::function<bool()> handler) { cachedReadHandler_ = std::move(handler); }
    // Enabled methods are the current group's; installed ones are every method fcitx5 has.
    std::optional<platform::InputSourceList> inputSourceList(const platform::Dictionary& filter,
                                                             bool includeAllInstalled) override;
    // SetCurrentIM, which fcitx5 applies to the focused field only (each field keeps its own
    // method unless ShareInputState says otherwise); -50 when refused, gone, or no field has
    // the focus.
    int selectInputSource(const platform::InputSourceRef& source) override;
    // The focused field as the focused-element handler names it (the accessibility focus); null
    // without one. No call.
    platform::FieldRef focusedField() override;
    // For a field that has lost the focus, the selection waits until it has it again (looked
    // for every 50 ms, and at each read of the current method), for at most kOwedLimit; no
    // other field's method changes.
    int selectInputSource(const platform::InputSourceRef& source, const platform::FieldRef& field) override;
    // Names the focused element, the same text for the same element; any thread's answer
    // without waiting. Main queue.
    void setFocusedElementHandler(std::function<std::optional<std::string>()> handler) {
        focusedElementHandler_ = std::move(handler);
    }
    static constexpr std::chrono::minutes kOwedLimit{10};
    std::optional<platform::Value> property(const platform::InputSourceRef& source,
                                            std::string_view propertyName) override;
    const std::string& plainLayoutID() const override { return plainLayoutID_; }

    // The input-source property of a method; absent for a name the contract does not know.
    static std::optional<platform::Value> methodProperty(const Fcitx5Method& method, bool isEnabled,
                                                         std::string_view propertyName);
    // The replies of AvailableInputMethods (a(ssssssb)) and InputMethodGroupInfo ((sa(ss))).
    static std::optional<std::vector<Fcitx5Method>> methodsOfReply(GVariant* reply);
    static std::optional<std::vector<std::string>> groupOfReply(GVariant* reply);

private:
    class Source;
    struct Field;
    // A selection for a field that lost the focus, to make when it has it again.
    struct Owed {
        std::string element;
        std::string method;
        bool isSeen = false;  // the field was focused at the last look
    };

    GDBusConnection* bus();
    void watch(GDBusConnection* bus);
    void appeared(const std::string& owner);
    void vanished();
    void lost(const char* what, const GError* error);
    GVariant* call(const char* method, GVariant* parameters, const char* replyType);
    std::shared_ptr<const Fcitx5Methods> methods();
    const Fcitx5Method* methodNamed(const Fcitx5Methods& methods, std::string_view name) const;
    bool isInGroup(const Fcitx5Methods& methods, std::string_view name) const;
    platform::InputSourceRef sourceOf(const Fcitx5Method& method, bool isEnabled);
    bool isOwedFieldFocused() const;
    // Makes the owed selection now; false when fcitx5 did not answer and it is still owed.
    bool settleOwed();
    void watchOwed();
    void forget();

    std::function<GDBusConnection*()> sessionBus_;
    GDBusConnection* watched_ = nullptr;
    unsigned nameWatch_ = 0;
    unsigned groupsSignal_ = 0;
    // fcitx5's name has an owner (as the watch last said); until the watch first answers, a
    // call finds out.
    std::optional<bool> isPresent_;
    // Its unique name as the watch last said; empty before.
    std::string owner_;
    // A call that timed out: no call until then, or until the name changes hands.
    std::optional<std::chrono::steady_clock::time_point> silentUntil_;
    std::shared_ptr<const Fcitx5Methods> methods_;
    // The focused field's method as last read or selected.
    std::optional<std::string> lastKnown_;
    std::function<bool()> cachedReadHandler_;
    std::function<std::optional<std::string>()> focusedElementHandler_;
    std::optional<Owed> owed_;
    std::chrono::steady_clock::time_point owedSince_{};
    unsigned owedWatch_ = 0;
    std::string plainLayoutID_{usLayoutID};
    // Said once when fcitx5 goes, once when it is back; once when it is silent, once when it
    // answers again.
    bool reportedGone_ = false;
    bool reportedSilent_ = false;
};

}  // namespace linuxdesktop
