/*
 * Builds a permission model, moving the caller's note into it.
 */
#include "VanekeyAgent/QXPermissionModel.h"

#include <utility>

QXPermissionModel::QXPermissionModel(QXPermissionAuthType authType, std::string desc)
    : authType(authType), desc(std::move(desc)) {}
