// A subscription (a key-value observation, an event monitor, a notification observer) that
// ends when its handle is destroyed. Destroy a handle on the queue its subscribing call names;
// one that outlives the backend it came from ends nothing and is safe to destroy.
#pragma once

#include <memory>

namespace platform {

class Observation {
public:
    virtual ~Observation() = default;
};
using ObservationRef = std::unique_ptr<Observation>;

}  // namespace platform
