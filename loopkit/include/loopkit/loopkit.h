#pragma once
// The worker thread, its handlers and the timer thread.
#include "loopkit/timer.h"
#include "loopkit/timercore.h"
#include "loopkit/wthread.h"
