// One permission to show and watch: its kind and the note under its title. Shared by reference
// between the permission manager's list and the window's rows, so a change shows in both.
// Main queue.
#pragma once

#include <memory>
#include <string>

#include "VanekeyAgent/QXPermissionAuthType.h"

class QXPermissionModel {
public:
    QXPermissionModel(QXPermissionAuthType authType, std::string desc);

    QXPermissionAuthType authType;
    std::string desc;
};

using QXPermissionModelRef = std::shared_ptr<QXPermissionModel>;
