#include "Platform/Dispatch.h"

namespace platform {

std::string_view globalQueueLabel(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::background:
            return "com.apple.root.background-qos";
        case QualityOfService::utility:
            return "com.apple.root.utility-qos";
        case QualityOfService::userInitiated:
            return "com.apple.root.user-initiated-qos";
        case QualityOfService::userInteractive:
            return "com.apple.root.user-interactive-qos";
        case QualityOfService::defaultClass:
        case QualityOfService::unspecified:
            break;
    }
    return "com.apple.root.default-qos";
}

}  // namespace platform
