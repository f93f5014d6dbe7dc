// A subscription (a key-value observation, an event monitor, a notification observer) that
// ends when its handle is destroyed or reset. Destroy a handle on the queue its subscribing
// call names; one that outlives the backend it came from ends nothing and is safe to destroy.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace platform {

// One handle type for every subscription: it runs its cancel function once, when it is reset,
// assigned over or destroyed. Move-only; a null handle (nothing subscribed) cancels nothing.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    Subscription(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no subscription", as a null pointer
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    // A subscription that lasts while the backend's registration is kept: the registration
    // lives as long as the handle, and the backend holds it weakly.
    static Subscription keeping(std::shared_ptr<void> registration) {
        return Subscription([held = std::move(registration)]() mutable { held.reset(); });
    }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Cancels now; the handle is null afterwards.
    void reset() {
        auto cancel = std::exchange(cancel_, nullptr);
        if (cancel) cancel();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }
    bool operator==(std::nullptr_t) const { return !cancel_; }

private:
    std::function<void()> cancel_;
};

// The name the contract's calls give their handles.
using ObservationRef = Subscription;

}  // namespace platform
