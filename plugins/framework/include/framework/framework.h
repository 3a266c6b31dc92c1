#pragma once
// The plug-in framework: everything a protocol plug-in builds on.
#include "framework/brx.h"
#include "framework/clock.h"
#include "framework/device.h"
#include "framework/discovery.h"
#include "framework/items.h"
#include "framework/module.h"
#include "framework/object.h"
#include "framework/strings.h"
#include "framework/timer.h"
