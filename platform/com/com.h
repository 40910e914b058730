// SPDX-License-Identifier: AGPL-3.0-or-later
// The automation runtime in one include.
#pragma once

#include "platform/com/BStr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"
#include "platform/com/Runtime.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/com/Utf.h"
