// The host's hooks into the platform stand-ins: set providers on
// zlm::platform::Environment::shared() before the first call on the library.
#pragma once

#include "zelmor/platform/AuthenticationChallenge.h"
#include "zelmor/platform/Clock.h"
#include "zelmor/platform/Environment.h"
#include "zelmor/platform/Location.h"
#include "zelmor/platform/NotificationCenter.h"
#include "zelmor/platform/Providers.h"
#include "zelmor/platform/SerialQueue.h"
#include "zelmor/platform/TextView.h"
#include "zelmor/platform/UserDefaults.h"
