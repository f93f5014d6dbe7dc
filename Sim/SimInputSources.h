// The simulated text input sources: installed sources in the platform's order, which are
// enabled and selectable, and the current one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/InputSources.h"

namespace sim {

class Desktop;

struct InputSourceSpec {
    std::string identifier;           // "TISPropertyInputSourceID"
    std::optional<std::string> name;  // "TISPropertyLocalizedName"
    bool isEnabled = true;
    // A parent input method with modes is enabled but cannot be selected: selecting it fails
    // and changes nothing.
    bool isSelectCapable = true;
    // False: the source has no identifier property at all (the identifier above only names it
    // in the world's own commands).
    bool hasIdentifier = true;
};

class SimInputSources : public platform::InputSources {
public:
    explicit SimInputSources(Desktop& desktop);
    ~SimInputSources() override;

    platform::InputSourceRef currentKeyboardInputSource() override;
    std::optional<platform::InputSourceList> inputSourceList(const platform::Dictionary& filter,
                                                             bool includeAllInstalled) override;
    int selectInputSource(const platform::InputSourceRef& source) override;
    std::optional<platform::Value> property(const platform::InputSourceRef& source,
                                            std::string_view propertyName) override;
    // The simulated desktop is a Mac's: its plain layout is ABC.
    const std::string& plainLayoutID() const override { return plainLayoutID_; }
    // With a focused field named (setFocusedFieldName), the field is that name; without, null,
    // as on a Mac.
    platform::FieldRef focusedField() override;
    // Selects as selectInputSource(source), noting which field it was for (fieldsOfSelections).
    int selectInputSource(const platform::InputSourceRef& source, const platform::FieldRef& field) override;
    // The installed source's own identifier: sources stay installed for the desktop's life.
    const std::string* currentInputSourceID() override;

    // World. Sources are listed in the order they were installed.
    void install(InputSourceSpec spec);
    void setEnabled(std::string_view identifier, bool enabled);
    // The user selects a source (from the menu bar): no effect is recorded.
    bool makeCurrent(std::string_view identifier);
    // No current source at all (as when none can be determined).
    void clearCurrent();
    // While set, every list request gives no list.
    void setListsFail(bool fail) { listsFail_ = fail; }
    // How long a selection takes (an input method that is slow to wake): the selecting queue
    // is blocked meanwhile.
    void setSelectionDuration(platform::Duration duration) { selectionDuration_ = duration; }
    // While set, a selection the platform would make reports success (and is recorded) but the
    // current source stays, as with an input method that ignores the switch.
    void setStuck(bool stuck) { isStuck_ = stuck; }

    // Where sources are per field (fcitx5's way), the field that has the focus; absent: the
    // sources are the session's.
    void setFocusedFieldName(std::optional<std::string> name) { focusedFieldName_ = std::move(name); }
    // The field each selection for a field named, in order.
    const std::vector<std::string>& fieldsOfSelections() const { return fieldsOfSelections_; }

    std::optional<std::string> currentIdentifier() const;
    // How many selections the agent asked for (successful or not).
    std::size_t selectionRequests() const { return selectionRequests_; }

    struct Source;

private:
    Desktop& desktop_;
    std::vector<std::shared_ptr<Source>> sources_;
    std::shared_ptr<Source> current_;
    bool listsFail_ = false;
    bool isStuck_ = false;
    platform::Duration selectionDuration_{};
    std::size_t selectionRequests_ = 0;
    std::optional<std::string> focusedFieldName_;
    std::vector<std::string> fieldsOfSelections_;
    const std::string plainLayoutID_ = "com.apple.keylayout.ABC";
};

}  // namespace sim
