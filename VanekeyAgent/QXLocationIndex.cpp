#include "VanekeyAgent/QXLocationIndex.h"

#include <limits>
#include <optional>

#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXTextEquivalence.h"

QXLocationIndex::QXLocationIndex(const std::shared_ptr<const platform::Array>& list)
    : list_(list), address_(list.get()) {
    if (!list) return;
    // Positions are 32-bit; a list past that is no list the companion keeps, and counts as invalid.
    if (list->size() > std::numeric_limits<std::uint32_t>::max()) {
        isEveryElementARecord_ = false;
        return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const platform::Dictionary* record = (*list)[i].asDictionary();
        if (!record) {
            isEveryElementARecord_ = false;
            positions_.clear();
            return;
        }
        const std::optional<std::string_view> application =
            platform::stringFor(*record, LocationInfo::bundleIdentifierKey);
        if (!application) continue;
        const std::optional<std::string> form = QXTextEquivalence::canonicalFormIfOther(*application);
        const std::string_view key = form ? std::string_view(*form) : *application;
        // Few applications, many records: the key is copied once per application.
        auto it = positions_.find(key);
        if (it == positions_.end()) it = positions_.emplace(std::string(key), Positions()).first;
        it->second.push_back(static_cast<std::uint32_t>(i));
    }
}

std::shared_ptr<const QXLocationIndex> QXLocationIndex::of(const std::shared_ptr<const platform::Array>& list) {
    // Per thread, as each simulated desktop runs its main queue on a thread of its own; the
    // weak reference never matches a list that ended, even when a new one takes its address.
    thread_local std::shared_ptr<const QXLocationIndex> last;
    if (last && last->isOf(list)) return last;
    last = std::make_shared<const QXLocationIndex>(list);
    return last;
}

std::span<const std::uint32_t> QXLocationIndex::recordsOf(std::string_view bundleIdentifier) const {
    const std::optional<std::string> form = QXTextEquivalence::canonicalFormIfOther(bundleIdentifier);
    const auto it = positions_.find(form ? std::string_view(*form) : bundleIdentifier);
    if (it == positions_.end()) return {};
    return it->second;
}
